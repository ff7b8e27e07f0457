/*
 * Reads KEY=value text into pairs and writes pairs back without disturbing the other lines. Both
 * parsers share one line splitter and differ in how they treat the value. A write checks all
 * pairs, reads the whole file, edits the text in memory one pair at a time, and then swaps in a
 * new file by rename, so a failure before the rename leaves the old file in place. The clean-up
 * function depends on the temporary file names that replace_file chooses.
 */
#include "vexo/config/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "text/text.h"
#include "vexo/config/settings.h"

namespace vexo::config {
namespace fs = std::filesystem;

namespace {

// Calls `fn` with each line of `text` (split on '\n', a trailing '\r' removed).
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  // `<=` makes the text after the last line break a line too, even an empty one. "A=1\n" gives
  // "A=1" at 0, then "" at 4, and stops at 5; both parsers skip the empty line.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    pos = end + 1;
  }
}

std::string read_whole_file(const fs::path& path) {
  std::error_code ec;
  // On Linux a folder can be opened for reading and fails only later, so it is caught here to
  // report the real cause.
  if (fs::is_directory(path, ec)) {
    throw fs::filesystem_error("cannot read env file", path,
                               std::error_code(EISDIR, std::generic_category()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The standard does not promise that a failed stream sets errno, hence EIO when it is 0.
    throw fs::filesystem_error("cannot open env file", path,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Tests the input stream, not `buffer`: an empty file sets the fail bit of `buffer` because
  // nothing was inserted, and that is no error.
  if (in.bad()) {
    throw fs::filesystem_error("cannot read env file", path,
                               std::error_code(EIO, std::generic_category()));
  }
  return std::move(buffer).str();
}

// Must directly follow the failed system call, before another call can change errno.
[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes a descriptor and removes a temporary file unless released.
struct TempFile {
  // -1 and an empty path mean there is nothing left to clean up. The destructor covers each throw
  // in replace_file.
  int fd = -1;
  std::string path;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Replaces `target` with `content` atomically, mode 0600.
void replace_file(const fs::path& target, std::string_view content) {
  // A bare name such as ".env" has no parent path, so the current folder is used. The copy must be
  // in the target's folder because rename does not work across file systems.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  TempFile tmp;
  // For ".env" this gives "..env.XXXXXX", with the last six characters filled in by mkstemp.
  // remove_stale_env_copies looks for exactly this shape, so change both together.
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  tmp.fd = ::mkstemp(pattern.data());
  if (tmp.fd < 0) throw_errno("cannot create temporary env file", folder);
  tmp.path = pattern;
  // Sets the mode outright, whatever the umask; the mode of the file being replaced is not carried
  // over.
  if (::fchmod(tmp.fd, S_IRUSR | S_IWUSR) != 0) throw_errno("cannot set env file mode", tmp.path);
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted
    // by a signal is simply repeated.
    const auto n = ::write(tmp.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write env file", tmp.path);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a power cut could leave the target's name on a file whose
  // content never reached the disk.
  if (::fsync(tmp.fd) != 0) throw_errno("cannot flush env file", tmp.path);
  const int fd = tmp.fd;
  // Given up before close, so the destructor does not close the same number again if close reports
  // an error.
  tmp.fd = -1;
  if (::close(fd) != 0) throw_errno("cannot close env file", tmp.path);
  if (::rename(tmp.path.c_str(), target.c_str()) != 0)
    throw_errno("cannot replace env file", target);
  // The temporary name no longer exists after the rename, so the destructor must not unlink it.
  tmp.path.clear();
  // Make the rename itself durable.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place by now, so a folder that cannot be opened is not treated
  // as a failed write.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

// The messages name the key but not the value, which may be a secret.
void check_pair(std::string_view key, std::string_view value) {
  if (key.empty()) throw EnvValueError("Env key must not be empty");
  // Read as unsigned, so the bytes of non-ASCII characters (0x80 and up) do not turn negative and
  // fall under `c <= ' '`.
  for (const unsigned char c : key) {
    if (c == '=' || c <= ' ' || c == 0x7f) {
      throw EnvValueError("Env key " + std::string(key) +
                          " must not contain '=', white space or control characters");
    }
  }
  // The length is given because a NUL inside a plain C string would end the set early.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    throw EnvValueError("Value for " + std::string(key) +
                        " must not contain a line break or NUL character");
  }
}

}  // namespace

std::vector<EnvEntry> parse_env_text(std::string_view text) {
  std::vector<EnvEntry> entries;
  for_each_line(text, [&](std::string_view line) {
    line = halvo::text::trim(line);
    if (line.empty() || line.front() == '#') return;
    // Both forms are seven characters long, which is what substr(7) drops.
    if (line.starts_with("export ") || line.starts_with("export\t"))
      line = halvo::text::trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const auto key = halvo::text::trim(line.substr(0, eq));
    if (key.empty()) return;
    auto value = halvo::text::trim(line.substr(eq + 1));
    // A lone quote mark is both front and back, so the size check keeps it as the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    entries.push_back({std::string(key), std::string(value)});
  });
  return entries;
}

std::optional<std::vector<EnvEntry>> read_env_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return parse_env_text(read_whole_file(path));
}

std::vector<EnvEntry> parse_managed_env_text(std::string_view text) {
  std::vector<EnvEntry> entries;
  for_each_line(text, [&](std::string_view line) {
    // Trimming the line before the split removes blanks at its end, while those right after '='
    // stay: "U= x " gives " x".
    line = halvo::text::trim(line);
    if (line.empty() || line.front() == '#') return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    entries.push_back(
        {std::string(halvo::text::trim(line.substr(0, eq))), std::string(line.substr(eq + 1))});
  });
  return entries;
}

namespace {

// `text` with KEY=value set as write_env_value describes.
std::string with_value(const std::string& text, std::string_view key, std::string_view value) {
  // The '=' belongs to the prefix, so setting TOKEN leaves a TOKENX=1 line alone.
  const std::string prefix = std::string(key) + "=";
  const std::string pair = prefix + std::string(value);
  std::string out;
  out.reserve(text.size() + pair.size() + 1);
  bool replaced = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.starts_with(prefix)) {
      out += pair;
      // `line` still holds the '\r' of a CRLF file, so it is put back after the new pair.
      if (line.ends_with('\r')) out += '\r';
      replaced = true;
    } else {
      out += line;
    }
    // The last piece had no line break and gets none, so text that is not replaced comes out byte
    // for byte.
    if (!last) out += '\n';
    pos = end + 1;
  }
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += pair;
  }
  return out;
}

}  // namespace

bool write_env_value(const fs::path& path, std::string_view key, std::string_view value) {
  return write_env_values(path, {{std::string(key), std::string(value)}});
}

bool write_env_values(const fs::path& path, const std::vector<EnvEntry>& pairs) {
  // All pairs are checked before the file is touched, so one bad pair stops the whole write.
  for (const auto& p : pairs) check_pair(p.key, p.value);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  // Write through a symbolic link rather than replacing the link with a plain file.
  const fs::path target = fs::is_symlink(path, ec) ? fs::canonical(path) : path;
  std::string text = read_whole_file(target);
  // Each pair works on the result of the one before, so of two pairs with the same key the later
  // wins. The file is replaced once.
  for (const auto& p : pairs) text = with_value(text, p.key, p.value);
  replace_file(target, text);
  return true;
}

// A leftover copy looks the same as one still being written, so call this when no write to the
// file is under way. A folder that cannot be listed gives 0.
int remove_stale_env_copies(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = "." + path.filename().string() + ".";
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkstemp's six characters after the prefix.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::error_code type_ec;
    // is_regular_file follows links, hence the separate test that leaves links alone.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

bool persist_env_value(std::string_view key, std::string_view value) {
  return write_env_value(settings().env_file_path(), key, value);
}

}  // namespace vexo::config
