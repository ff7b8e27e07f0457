/*
 * Names, builds, publishes and describes the documents that tools produce. New files are built
 * under temporary names beside their destination, synced, then renamed to a free name without
 * overwriting, and a failure on the way removes both the temporaries and the names already
 * claimed. Writers report failure by throwing, which build_off_loop turns into a failure text; the
 * helpers that check tool arguments instead return a ready "Error: ..." string in their result.
 */
#include "vexo/skills/output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/database/db_time.h"
#include "vexo/database/settings_db.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/document_read.h"
#include "vexo/tools/registry.h"
#include "vexo/tools/text_files.h"

namespace vexo::skills {

namespace fs = std::filesystem;

// White space is only remembered and written as one underscore before the next kept character, so
// leading and trailing runs vanish. With extension "docx", "Q3  plan: v2!" gives
// "Q3_plan_v2.docx"; a title with nothing to keep gives "document.docx".
std::string sanitize_filename(std::string_view title, std::string_view extension) {
  // Keep letters, digits, "_", "-" and white space; white space becomes single blanks here.
  std::string kept;
  const auto* s = reinterpret_cast<const uint8_t*>(title.data());
  const int32_t n = static_cast<int32_t>(title.size());
  int32_t i = 0;
  bool pending_space = false;
  while (i < n) {
    const int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the character, so the bytes from start to i are exactly what gets
    // copied below.
    U8_NEXT(s, i, n, c);
    if (c < 0) continue;  // not UTF-8: dropped
    if (u_isUWhiteSpace(c)) {
      pending_space = !kept.empty();
      continue;
    }
    // The numeric value test also admits number characters that are not digits, such as "½".
    const bool keep = c == '_' || c == '-' || u_isalnum(c) ||
                      u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
    if (!keep) continue;
    if (pending_space) kept += '_';
    pending_space = false;
    kept.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  if (kept.empty()) kept = "document";
  std::string ext(extension);
  if (!ext.empty() && ext.front() != '.') ext.insert(0, ".");
  return kept + ext;
}

fs::path deduplicate_filename(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as a taken name.
  if (!fs::exists(fs::symlink_status(path, ec))) return path;
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();
  for (int n = 2;; ++n) {
    // A taken "report.docx" leads to "report-2.docx", then "report-3.docx". The answer holds only
    // at the moment of the check, which is why write_outputs renames with RENAME_NOREPLACE.
    fs::path candidate = path.parent_path() / (stem + "-" + std::to_string(n) + ext);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

fs::path output_from_filename(std::string_view filename, std::string_view extension) {
  std::string name(filename);
  if (!name.ends_with(extension)) name += extension;
  return config::settings().DOCUMENTS_DIR / name;
}

std::optional<fs::path> resolve_doc_path(std::string_view path) { return tools::resolve_document_path(path); }

boost::asio::awaitable<void> register_document_in_db(std::string name, std::string file_path,
                                                     std::string doc_type) {
  // The lambda may capture by reference because the by-value parameters live in the coroutine
  // frame until the await completes.
  co_await net::offload([&] {
    auto session = database::engine().session();
    session
        .prepare("INSERT INTO document (name, file_path, doc_type, created_at) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, name)
        .bind(2, file_path)
        .bind(3, doc_type)
        .bind(4, database::utc_now())
        .step();
    session.commit();
    return 0;
  });
}

std::string get_backend_base_url() {
  return "http://localhost:" + std::to_string(config::settings().BACKEND_PORT);
}

// Percent-encodes byte by byte, so a blank becomes %20 and "é" becomes %C3%A9. The time in "v"
// gives a file rewritten in a later second a different URL.
std::string preview_link(std::string_view file_name) {
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127; a negative value would
  // index outside hex.
  for (unsigned char c : file_name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(net::system_now().time_since_epoch()).count();
  return get_backend_base_url() + "/api/documents/preview/" + encoded + "?v=" + std::to_string(now);
}

std::string preview_marker(std::string_view file_name) {
  return "\n\xF0\x9F\x8C\x90PREVIEW:" + preview_link(file_name) + "\xF0\x9F\x8C\x90";
}

std::string upper_ascii(std::string s) {
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string human_size(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  // Starts at -1 because the first division already yields KB: 1536 is divided once to 1.5 with
  // unit 0. Values beyond TB stay in TB.
  int unit = -1;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  return tools::one_decimal(v) + " " + units[unit];
}

// An empty result means the path passed. Exceptions other than SandboxViolation go on to the
// caller.
std::optional<std::string> sandbox_refusal(const fs::path& path) {
  try {
    security::validate_path(path.string());
  } catch (const security::SandboxViolation& e) {
    return std::string("Error: ") + e.what();
  }
  return std::nullopt;
}

namespace {

[[noreturn]] void throw_write_error(int err, const fs::path& file) {
  throw std::system_error(err, std::generic_category(), "cannot write " + file.filename().string());
}

// Starts the writeback of every file, then waits for each: the first wait finds the others'
// data already on its way and their blocks committed with its own.
void sync_files(const std::vector<fs::path>& files, const std::vector<fs::path>& shown) {
  // The two lists run in parallel: files holds the temporaries to sync, shown the destinations
  // that error messages name.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_write_error(errno, shown[i]);
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      throw_write_error(err, shown[i]);
    }
    ::close(fd);
  }
}

}  // namespace

fs::path write_output(const fs::path& wanted, const std::function<void(const fs::path& tmp)>& build) {
  return write_outputs({wanted}, [&](const std::vector<fs::path>& tmps) { build(tmps.front()); }).front();
}

// The temporaries passed to build already exist, empty, in the order of wanted, and build must
// fill those very paths. Their names end in a random suffix, so the extension can't tell build the
// format. The result keeps the same order, but its names may differ from the wanted ones.
std::vector<fs::path> write_outputs(const std::vector<fs::path>& wanted,
                                    const std::function<void(const std::vector<fs::path>& tmps)>& build) {
  std::vector<fs::path> tmps;
  std::vector<fs::path> claimed;
  std::error_code ec;
  try {
    for (const fs::path& w : wanted) {
      // The temporary sits in the destination's directory because a rename can't cross file
      // systems.
      std::string tmpl = (w.parent_path() / ("." + w.filename().string() + ".XXXXXX")).string();
      // mkstemp writes the chosen name back into tmpl and creates the file for the owner only, so
      // its mode is widened afterwards.
      const int fd = ::mkstemp(tmpl.data());
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + w.filename().string());
      ::fchmod(fd, 0644);
      ::close(fd);
      tmps.emplace_back(tmpl);
    }
    build(tmps);
    // Data is synced before any rename, so a crash can't leave a final name pointing at unwritten
    // contents.
    sync_files(tmps, wanted);
    std::set<fs::path> dirs;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // Another writer may take the name between the check and the rename; EEXIST then starts a
      // new round with the next free name. Two equal entries in wanted also end up under different
      // names.
      for (;;) {
        const fs::path target = deduplicate_filename(wanted[i]);
        security::validate_path(target.string());
        if (::renameat2(AT_FDCWD, tmps[i].c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
          claimed.push_back(target);
          dirs.insert(target.parent_path());
          break;
        }
        if (errno != EEXIST) throw_write_error(errno, target);
      }
    }
    // Syncing the directory makes the renames themselves durable; the set does it once per
    // directory.
    for (const fs::path& dir : dirs) {
      const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
    return claimed;
  } catch (...) {
    // Temporaries already renamed are simply not found, and the error code form keeps remove from
    // throwing over the original exception.
    for (const fs::path& tmp : tmps) fs::remove(tmp, ec);
    for (const fs::path& out : claimed) fs::remove(out, ec);
    throw;
  }
}

boost::asio::awaitable<Built> build_off_loop(tools::ToolContext& ctx, std::string what,
                                             std::function<fs::path(const tools::JobStop&)> job) {
  Built built;
  auto outcome = co_await tools::run_stoppable(ctx, [&](const tools::JobStop& stop) -> std::string {
    try {
      built.path = job(stop);
    } catch (const std::exception& e) {
      built.failure = e.what();
      // An empty failure means success to the check below and to callers, so an exception without
      // text needs a substitute.
      if (built.failure.empty()) built.failure = "unknown error";
    }
    return {};
  });
  // No outcome means the job was stopped; this replaces any failure text and is not logged as an
  // error.
  if (!outcome) {
    built.stopped = true;
    built.failure = "stopped";
  }
  if (!built.failure.empty() && !built.stopped) spdlog::error("{} failed: {}", what, built.failure);
  co_return built;
}

// A blank argument selects the fallback, a relative path is placed under the documents directory,
// and an absolute one is kept as given.
fs::path output_path_arg(const boost::json::object& args, const std::string& fallback) {
  const std::string given(halvo::text::trim(tools::string_arg(args, "output_path")));
  const fs::path dir = config::settings().DOCUMENTS_DIR;
  if (given.empty()) return dir / fallback;
  const fs::path p = given;
  return p.is_absolute() ? p : dir / p;
}

fs::path documents_dir() {
  const fs::path dir = config::settings().DOCUMENTS_DIR;
  fs::create_directories(dir);
  return dir;
}

SourceArray read_source_array(const std::string& source_file, std::string_view what) {
  // Checked before the existence test, so a refused path does not reveal whether the file exists.
  if (auto refused = sandbox_refusal(source_file)) return {{}, *refused};
  std::error_code ec;
  if (!std::filesystem::exists(source_file, ec)) return {{}, "Error: source_file not found: " + source_file};
  std::string text;
  try {
    text = halvo::text::trimmed(tools::read_text(source_file));
  } catch (const std::exception& e) {
    return {{}, std::string("Error reading source_file: ") + e.what()};
  }
  boost::system::error_code jec;
  boost::json::value parsed = boost::json::parse(text, jec);
  if (jec) return {{}, "Error: source_file is not valid JSON: " + jec.message()};
  if (!parsed.is_array()) return {{}, "Error: source_file must contain a JSON array of " + std::string(what) + " objects."};
  return {std::move(parsed.as_array()), {}};
}

EditTarget edit_target(const boost::json::object& args, std::string_view extension) {
  const std::string path = halvo::text::trimmed(tools::string_arg(args, "path"));
  if (path.empty()) return {{}, {}, "Error: 'path' is required."};
  const auto* ops = args.if_contains("operations");
  if (!ops || !ops->is_array() || ops->as_array().empty()) return {{}, {}, "Error: 'operations' list is required."};
  const auto resolved = resolve_doc_path(path);
  if (!resolved) return {{}, {}, "Error: file not found: " + path};
  // The check applies to the resolved path, the one that will be opened, not to the text of the
  // argument.
  if (auto refused = sandbox_refusal(*resolved)) return {{}, {}, *refused};
  const std::string ext = resolved->extension().string();
  // Only the file's side is lowered, so callers must pass the extension in lower case with its
  // dot: "Report.XLSX" matches ".xlsx".
  if (halvo::text::ascii_lower(ext) != extension)
    return {{}, {}, "Error: expected " + std::string(extension) + " file, got '" + ext + "'."};
  return {*resolved, ops->as_array(), {}};
}

// Runs the operations in order. An entry that is not an object only adds a note, as in "set_cell:
// B2=5; unknown operation: 7", whereas an exception from apply ends the run and discards the
// summaries.
std::string apply_operations(const boost::json::array& ops,
                             const std::function<std::string(const boost::json::object&)>& apply) {
  std::string summaries;
  for (const auto& op : ops) {
    const std::string summary = op.is_object() ? apply(op.as_object()) : "unknown operation: " + boost::json::serialize(op);
    summaries += (summaries.empty() ? "" : "; ") + summary;
  }
  return summaries;
}

}  // namespace vexo::skills
