// The files of one application: its tree, reading and writing text files, creating, deleting,
// renaming and moving entries, and lines of its .gitignore. Every path is relative to the
// application folder and is refused when it resolves outside it. File work runs off the loop.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "net/runtime.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/apps/project_folder.h"
#include "vexo/routers/applications/concerns.h"
#include "vexo/routers/file_ops.h"
#include "vexo/security/file_utils.h"
#include "vexo/security/sandbox.h"
#include "vexo/utils/files.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers::applications {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using net::FieldType;

constexpr std::size_t kMaxReadChars = 200000;
// Enough bytes for kMaxReadChars characters of any length.
constexpr std::size_t kMaxReadBytes = 4 * kMaxReadChars;
// Depth counts the levels below the root's own entries, because list_level starts at 0 and still
// lists at max_level. A depth of 1 gives the root's entries and the entries of its direct folders.
constexpr int kDefaultDepth = 5;
constexpr int kMaxDepth = 8;

// Compared by exact name, at each level and for files as well as folders. This only hides entries
// from the tree; the other routes do not consult it.
constexpr std::array<std::string_view, 12> kTreeSkip = {
    "dist", "venv", "build", "__pycache__", "node_modules", ".git",
    ".tox", ".next", ".venv", ".cache",     ".turbo",       ".vercel",
};

bool in_tree_skip(std::string_view name) {
  return std::find(kTreeSkip.begin(), kTreeSkip.end(), name) != kTreeSkip.end();
}

std::string lower_extension(const fs::path& p) { return halvo::text::ascii_lower(p.extension().string()); }

// Three tries: the extension, then the whole name against the same list, then the known file
// names. The second is for names with a leading dot, such as ".bashrc", which std::filesystem
// treats as having no extension.
bool is_text_file(const fs::path& p) {
  const std::string name = p.filename().string();
  const std::string ext = lower_extension(p);
  const std::string lower = halvo::text::ascii_lower(name);
  const auto& exts = security::TEXT_EXTENSIONS;
  if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return true;
  if (std::find(exts.begin(), exts.end(), lower) != exts.end()) return true;
  for (std::string_view known : security::TEXT_FILENAMES) {
    if (halvo::text::ascii_lower(known) == lower) return true;
  }
  return false;
}

// The resolved application folder of the request's `name`.
fs::path app_root(const net::Request& req) {
  // With links resolved, the handlers can compare a target with the root and cut the root off a
  // path. canonical() throws when the folder does not exist.
  return fs::canonical(apps::_validate_project(req.path_param("name")));
}

// Does not follow links, so a link whose target is gone still counts as taken. When the status
// cannot be read the answer is false.
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Works on the text alone, so the entry need not exist: /p/shop/src/a.js under /p/shop gives
// "src/a.js". Both paths must be in resolved form.
std::string relative_text(const fs::path& p, const fs::path& root) {
  return p.lexically_relative(root).generic_string();
}

// A file name's extension as std::filesystem gives it (".c" of "a.b.c", none of ".bashrc").
std::string_view name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 starts a hidden name and not an extension. ".." needs its own test because
  // its last dot is at index 1.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot);
}

// One folder level of the tree: folders first, then files, each by their lower-cased names. An
// entry is looked at once: its kind from the listing where it says, else from one stat that
// follows links, which also gives a file's size.
json::array list_level(const fs::path& folder, const std::string& rel, int level, int max_level) {
  json::array out;
  if (level > max_level) return out;
  struct Entry {
    std::string name;
    std::string key;
    bool is_dir;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;  // a folder that cannot be listed lists nothing
  // Lets fstatat look entries up relative to the open folder. The descriptor belongs to `dir` and
  // is closed by closedir, so it must not be closed on its own.
  const int fd = ::dirfd(dir);
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == ".." || in_tree_skip(name)) continue;
    // Links and entries of unknown type are not DT_DIR and go on to the stat below, as do plain
    // files, which need it for their size.
    bool is_dir = d->d_type == DT_DIR;
    std::uint64_t size = 0;
    if (!is_dir) {
      struct stat st {};
      // The flags of 0 follow links, so a link to a folder is shown as a folder. If the stat
      // fails, as for a link without a target, the entry stays a file of size 0.
      if (::fstatat(fd, d->d_name, &st, 0) == 0) {
        is_dir = S_ISDIR(st.st_mode);
        if (!is_dir) size = static_cast<std::uint64_t>(st.st_size);
      }
    }
    entries.push_back({std::string(name), halvo::text::ascii_lower(name), is_dir, size});
  }
  ::closedir(dir);
  // Names that differ only in case, such as "A" and "a", have equal keys, and std::sort promises
  // no order between them.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.key < b.key;
  });
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    // Sharing the array's storage lets push_back move the node in; Boost.JSON copies a value when
    // the storages differ.
    json::object node(out.storage());
    node.reserve(6);
    node.emplace("name", e.name);
    node.emplace("path", path);
    node.emplace("is_dir", e.is_dir);
    if (e.is_dir) {
      node.emplace("size", 0);
      node.emplace("extension", "");
      // A folder on the last level gets null, meaning not looked into, while an empty or
      // unreadable folder above it gets []. This limit also ends the descent when a link points
      // back to a parent folder.
      if (level < max_level) {
        node.emplace("children", list_level(folder / e.name, path, level + 1, max_level));
      } else {
        node.emplace("children", nullptr);
      }
    } else {
      node.emplace("size", e.size);
      node.emplace("extension", halvo::text::ascii_lower(name_extension(e.name)));
      node.emplace("children", nullptr);
    }
    out.push_back(std::move(node));
  }
  return out;
}

std::string read_prefix(const fs::path& file, std::size_t max_bytes) {
  security::UniqueFd fd = security::open_regular(file, O_RDONLY);
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    // The smaller of the two sizes keeps the last read from passing max_bytes. read() may return
    // less than asked for, hence the loop, which ends at the limit or at the end of the file.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + file.string());
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_new_file(const fs::path& path, std::string_view content) {
  security::UniqueFd fd;
  try {
    // O_EXCL makes the check and the creation one step. A file that appears after the handler's
    // own check leads to the 409 below and is not overwritten.
    fd = security::open_regular(path, O_WRONLY | O_CREAT | O_EXCL, utils::new_file_mode(), true);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::file_exists) throw net::HttpError(409, "File already exists");
    throw;
  }
  utils::write_all(fd.get(), content, path.string());
}

// The caller must have checked that `to` is free, because rename replaces an existing file without
// an error.
void move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // Only a move between file systems goes on to the copy; any other error is thrown with the
  // source untouched.
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("rename", from, to, ec);
  // Judged without following links, so a link to a folder is copied as a link and not as the
  // folder's contents.
  if (fs::is_directory(fs::symlink_status(from))) {
    copy_tree(from, to);
  } else {
    fs::copy(from, to, fs::copy_options::copy_symlinks);
  }
  // Comes last, so that a copy that throws leaves the source in place.
  remove_tree(from);
}

// Only for fields the schema marks as required strings: at() and as_string() throw on a missing
// key or another type.
std::string body_text(const json::object& body, std::string_view key) {
  return std::string(body.at(key).as_string());
}

}  // namespace

net::Router file_routes() {
  net::Router r;
  r.get("/{name}/tree", [](net::Request& req) -> net::awaitable<net::Response> {
    const fs::path root = app_root(req);
    // Clamped before the cast, so a huge number cannot overflow int: 0 becomes 1 and 50 becomes 8.
    const int depth = static_cast<int>(std::clamp<std::int64_t>(net::query_int(req, "depth", kDefaultDepth), 1, kMaxDepth));
    // Capturing by reference works because this coroutine stays suspended, with its locals alive,
    // until the offloaded work is done. The same holds for the other handlers here.
    json::array tree = co_await net::offload([&] { return list_level(root, "", 0, depth); });
    co_return net::Response::json(tree);
  });
  r.put("/{name}/file", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"path", FieldType::String, true}, {"content", FieldType::String, true}});
    const fs::path root = app_root(req);
    const std::string path = body_text(body, "path");
    const std::string content = body_text(body, "content");
    co_await net::offload([&] {
      // Resolving the path reads the disk, so it belongs in the offloaded part, and it has to come
      // before any folder is created.
      const fs::path target = apps::resolve_inside(root, path);
      // Lets a save create the folders on the way to a new file; existing ones are no error.
      fs::create_directories(target.parent_path());
      utils::write_replacing(target, content);
      return 0;
    });
    co_return net::Response::json(json::object{{"saved", true}, {"path", path}});
  });
  r.post("/{name}/file/create", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"path", FieldType::String, true}, {"content", FieldType::String, false}});
    const fs::path root = app_root(req);
    const std::string path = body_text(body, "path");
    const json::value& c = body.at("content");
    // The content is optional, and without it an empty file is created.
    const std::string content = c.is_string() ? std::string(c.as_string()) : std::string();
    co_await net::offload([&] {
      const fs::path target = apps::resolve_inside(root, path);
      // Answers the usual case early; write_new_file still covers a file that appears between this
      // check and the write.
      if (exists_here(target)) throw net::HttpError(409, "File already exists");
      write_new_file(target, content);
      return 0;
    });
    co_return net::Response::json(json::object{{"created", true}, {"path", path}});
  });
  r.post("/{name}/folder/create", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(req, {{"path", FieldType::String, true}});
    const fs::path root = app_root(req);
    const std::string path = body_text(body, "path");
    co_await net::offload([&] {
      const fs::path target = apps::resolve_inside(root, path);
      // Needed because create_directories reports no error when the folder is already there.
      // Missing parents are created along with it.
      if (exists_here(target)) throw net::HttpError(409, "Folder already exists");
      fs::create_directories(target);
      return 0;
    });
    co_return net::Response::json(json::object{{"created", true}, {"path", path}});
  });
  r.post("/{name}/delete", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(req, {{"path", FieldType::String, true}});
    const fs::path root = app_root(req);
    const std::string path = body_text(body, "path");
    co_await net::offload([&] {
      const fs::path target = apps::resolve_inside(root, path);
      // The root lies inside itself and so passes resolve_inside; it has to be refused separately.
      if (target == root) throw net::HttpError(403, "Cannot delete project root");
      if (!exists_here(target)) throw net::HttpError(404, "Path not found");
      remove_tree(target);
      // Looks again after the removal, so that an entry still there leads to an error and not to
      // "deleted": true.
      if (exists_here(target)) throw std::runtime_error("could not delete " + target.string());
      return 0;
    });
    co_return net::Response::json(json::object{{"deleted", true}, {"path", path}});
  });
  r.post("/{name}/rename", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"path", FieldType::String, true}, {"new_name", FieldType::String, true}});
    const fs::path root = app_root(req);
    const std::string path = body_text(body, "path");
    const std::string new_name = body_text(body, "new_name");
    std::string new_path = co_await net::offload([&] {
      const fs::path source = apps::resolve_inside(root, path);
      if (source == root) throw net::HttpError(403, "Cannot rename project root");
      if (!exists_here(source)) throw net::HttpError(404, "Path not found");
      // A separator would turn the rename into a move, possibly out of the folder. The names "."
      // and ".." contain none, but they exist already and get the 409 below.
      if (new_name.find_first_of("/\\") != std::string::npos)
        throw net::HttpError(400, "New name must not contain path separators");
      const fs::path target = source.parent_path() / new_name;
      // An empty name would make the target the parent folder itself, so it is answered like a
      // taken one. The check must come before fs::rename, which replaces an existing file.
      if (new_name.empty() || exists_here(target)) throw net::HttpError(409, "Target name already exists");
      fs::rename(source, target);
      return relative_text(target, root);
    });
    co_return net::Response::json(
        json::object{{"renamed", true}, {"old_path", path}, {"new_path", new_path}});
  });
  r.post("/{name}/move", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"path", FieldType::String, true}, {"destination", FieldType::String, true}});
    const fs::path root = app_root(req);
    const std::string path = body_text(body, "path");
    const std::string destination = body_text(body, "destination");
    std::string new_path = co_await net::offload([&] {
      const fs::path source = apps::resolve_inside(root, path);
      if (!exists_here(source)) throw net::HttpError(404, "Source path not found");
      const fs::path dest = apps::resolve_inside(root, destination);
      std::error_code ec;
      // The error code form turns a missing destination into the same 400 as a destination that is
      // a file.
      if (!fs::is_directory(dest, ec)) throw net::HttpError(400, "Destination must be an existing folder");
      const std::string entry = source.filename().string();
      const fs::path target = dest / entry;
      // Also catches a move into the folder where the entry already is, since target and source
      // are then the same path.
      if (exists_here(target)) throw net::HttpError(409, "'" + entry + "' already exists in destination");
      // Stops moves such as "src" into "src/lib". It covers the root as a source too, as the
      // folders below it lie within it. A link to a folder is no folder here and may be moved.
      if (fs::is_directory(fs::symlink_status(source, ec)) && security::is_within(dest, source))
        throw net::HttpError(400, "Cannot move a folder into itself");
      move_entry(source, target);
      return relative_text(target, root);
    });
    co_return net::Response::json(
        json::object{{"moved", true}, {"old_path", path}, {"new_path", new_path}});
  });
  r.post("/{name}/gitignore", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(req, {{"path", FieldType::String, true}});
    const fs::path root = app_root(req);
    const std::string line = halvo::text::trimmed(body_text(body, "path"));
    const bool added = co_await net::offload([&] {
      const fs::path file = root / ".gitignore";
      std::string content;
      const bool exists = exists_here(file);
      if (exists) {
        // Read without a limit because the whole file is written back below; a shortened read
        // would lose its last lines.
        content = read_prefix(file, std::numeric_limits<std::size_t>::max());
        for (std::string have : utils::split_lines(content)) {
          // Files with Windows line ends keep a '\r' on each split line, which would make an equal
          // entry look different.
          if (!have.empty() && have.back() == '\r') have.pop_back();
          // Compares whole lines as text, not as patterns: "dist" and "dist/" count as different
          // entries.
          if (have == line) return false;
        }
        // Without it the new entry would join an unfinished last line: "node_modules" and "dist"
        // would become "node_modulesdist".
        if (!content.ends_with('\n')) content += '\n';
      }
      content += line + "\n";
      utils::write_replacing(file, content);
      return true;
    });
    json::object out{{"added", added}, {"path", line}};
    if (!added) out["reason"] = "already ignored";
    co_return net::Response::json(out);
  });
  r.get("/{name}/file", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string path = net::query_required(req, "path");
    const fs::path root = app_root(req);
    std::string text = co_await net::offload([&] {
      const fs::path file = apps::resolve_inside(root, path);
      std::error_code ec;
      // A missing path, a folder and a failed lookup all give the same 404.
      if (!fs::is_regular_file(file, ec)) throw net::HttpError(404, "File not found");
      if (!is_text_file(file))
        throw net::HttpError(415, "Cannot preview files with extension '" + lower_extension(file) + "'");
      const auto size = fs::file_size(file);
      // The size is in bytes, and a character takes at least one, so a file this small cannot
      // exceed the character limit and is returned whole.
      if (size <= kMaxReadChars) return halvo::text::repair_utf8(read_prefix(file, kMaxReadBytes));
      // The byte limit can fall in the middle of a character, so the text is repaired before
      // characters are counted. Of a 1000000-byte file, 800000 bytes are read and at most 200000
      // characters returned.
      const std::string decoded = halvo::text::repair_utf8(read_prefix(file, kMaxReadBytes));
      return std::string(utils::utf8_prefix(decoded, kMaxReadChars)) + "\n\n--- truncated ---";
    });
    co_return net::Response::text(std::move(text));
  });
  return r;
}

}  // namespace vexo::routers::applications
