/*
 * Merges the shipped template into the user's env file while leaving the user's own lines,
 * comments and order in place. Both texts are parsed into maps to decide what differs, but edits
 * are made on the user's raw lines, and keys that are missing go into a block at the end.
 * sync_user_env writes the result through a temporary file; synced_user_env runs the same parsing
 * and merging without writing, so a change in the decisions of one has to be made in the other.
 */
#include "supervisor/env_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "framework/random.h"
#include "supervisor/logs.h"
#include "text/text.h"
#include "text_util.h"

namespace halvo::shell {

namespace fs = std::filesystem;

namespace {

// Lines of a text at line feeds; the last piece is kept even when empty.
std::vector<std::string> split_lines(std::string_view text) {
  // "A\n" gives "A" and "". Keeping that last empty piece lets join_lines restore the text byte
  // for byte, which the unchanged check in sync_user_env depends on.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_managed(std::string_view key) {
  return std::find(kManagedEnvKeys.begin(), kManagedEnvKeys.end(), key) != kManagedEnvKeys.end();
}

// Replaces the content of an entry line, keeping a carriage return that ended it.
void replace_line(std::string& line, const std::string& entry) {
  // Lines are matched after trimming, so the carriage return has to be carried over here. Leading
  // blanks are dropped: "  K=old\r" becomes "K=new\r".
  bool cr = !line.empty() && line.back() == '\r';
  line = entry;
  if (cr) line += '\r';
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Tests the input stream and not `ss`: inserting an empty file sets the fail bit on `ss`, yet it
  // is a valid empty text.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

EnvMap parse_env_file(std::string_view text) {
  EnvMap map;
  size_t pos = 0;
  // With <=, the piece after the last line feed is visited too, even when empty; setting pos to
  // size + 1 then ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The line is trimmed as a whole but not around the equals sign, so "B = two" gives the key "B
    // " and the value " two". The first equals sign splits, and a repeated key takes its last
    // value.
    map[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return map;
}

std::string first_launch_env_text(const EnvMap& template_map) {
  std::vector<std::string> lines;
  for (const auto& [k, v] : template_map) lines.push_back(k + "=" + v);
  // Map order is not line order: keys A and A1 come in that order, but "A1=" sorts before "A="
  // because '1' is below '='.
  std::sort(lines.begin(), lines.end());
  return join_lines(lines) + "\n";
}

std::string merge_user_env(std::string_view user_text, const EnvMap& template_map) {
  EnvMap user = parse_env_file(user_text);
  std::vector<std::string> lines = split_lines(user_text);
  std::vector<std::string> collected;
  for (const auto& [key, tvalue] : template_map) {
    auto it = user.find(key);
    if (it == user.end()) {
      collected.push_back(key + "=" + tvalue);
      continue;
    }
    const std::string& uvalue = it->second;
    // Rebuilt from the parsed value, which is the last one for a repeated key. With K=1 followed
    // by K=2, just the K=2 line matches.
    const std::string user_entry = key + "=" + uvalue;
    const std::string new_entry = key + "=" + tvalue;
    // A managed key follows the template unless the template leaves it empty; then the user's
    // value stands.
    if (is_managed(key) && !tvalue.empty()) {
      if (uvalue == tvalue) continue;
      for (auto& line : lines) {
        // Compares the whole trimmed line, so a longer key such as MY_HALVO_BACKEND_URL is not
        // caught by its ending.
        if (text::trim(line) == user_entry) replace_line(line, new_entry);
      }
    } else if (uvalue.empty() && !tvalue.empty()) {
      for (auto& line : lines) {
        if (text::trim(line) == user_entry) {
          replace_line(line, new_entry);
          break;
        }
      }
    }
  }
  std::string out = join_lines(lines);
  if (!collected.empty()) {
    // Trailing line feeds are cut first so that one blank line precedes the marker: "A=1\n\n\n"
    // becomes "A=1\n\n" plus the block.
    out = std::string(text::trim_end(out));
    out += "\n\n";
    out += kAutoAddedMarker;
    out += '\n';
    out += join_lines(collected);
    out += '\n';
  }
  return out;
}

bool write_private_file_atomically(const fs::path& file, std::string_view text) {
  fs::path tmp = file;
  // The temporary file sits beside the target because rename can't cross file systems.
  tmp += ".tmp-" + fw::random_hex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The umask may have removed bits from the mode given to open; this sets it exactly.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
  // write may accept fewer bytes than asked, so the loop continues with the rest and retries after
  // a signal.
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after an earlier failure.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::optional<fs::path> sync_user_env(const fs::path& resource_dir, const fs::path& app_data_dir) {
  const fs::path log = app_data_dir / kStartupLog;
  const fs::path template_path = resource_dir / kEnvTemplate;
  std::error_code ec;
  if (!fs::exists(template_path, ec)) {
    write_log(log, "No bundled .env.electron at " + quote_for_log(template_path), true);
    return std::nullopt;
  }
  fs::create_directories(app_data_dir, ec);
  if (ec) return std::nullopt;
  auto template_text = read_text(template_path);
  if (!template_text || !text::valid_utf8(*template_text)) return std::nullopt;
  EnvMap template_map = parse_env_file(*template_text);

  const fs::path user_path = app_data_dir / kUserEnv;
  if (!fs::exists(user_path, ec)) {
    write_log(log, "First launch — creating " + quote_for_log(user_path) + " from template", false);
    if (!write_private_file_atomically(user_path, first_launch_env_text(template_map))) {
      return std::nullopt;
    }
    return user_path;
  }
  auto user_text = read_text(user_path);
  // A user file that can't be read or isn't UTF-8 is left untouched, and its path is still handed
  // to the backend.
  if (!user_text || !text::valid_utf8(*user_text)) return user_path;
  std::string merged = merge_user_env(*user_text, template_map);
  if (merged != *user_text) {
    write_log(log, "Updated user .env with managed keys", false);
    // If this fails the old file is still in place, so its path is returned either way.
    write_private_file_atomically(user_path, merged);
  }
  return user_path;
}

std::optional<EnvMap> synced_user_env(const fs::path& resource_dir, const fs::path& app_data_dir) {
  auto template_text = read_text(resource_dir / kEnvTemplate);
  if (!template_text || !text::valid_utf8(*template_text)) return std::nullopt;
  EnvMap template_map = parse_env_file(*template_text);
  std::error_code ec;
  const fs::path user_path = app_data_dir / kUserEnv;
  // Parses the text that a first launch would write, so the answer matches the later file.
  if (!fs::exists(user_path, ec)) return parse_env_file(first_launch_env_text(template_map));
  auto user_text = read_text(user_path);
  // Differs from sync_user_env, which still answers the path in this case.
  if (!user_text || !text::valid_utf8(*user_text)) return std::nullopt;
  return parse_env_file(merge_user_env(*user_text, template_map));
}

}  // namespace halvo::shell
