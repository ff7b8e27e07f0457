// The workspace file browser: an overview of applications, documents and slides, listings and
// text previews inside four named roots, HTML slides shown as pages, and folder management
// (create, delete, rename, move) inside a root; a folder picker over the allowed directories.
// All file work runs on the blocking pool.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>

#include "text/text.h"
#include "net/content_types.h"
#include "net/runtime.h"
#include "net/validate.h"
#include "vexo/config/home_path.h"
#include "vexo/config/settings.h"
#include "vexo/routers/file_ops.h"
#include "vexo/routers/routers.h"
#include "vexo/schemas/explore.h"
#include "vexo/security/file_utils.h"
#include "vexo/security/sandbox.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {
namespace explore_detail {

namespace fs = std::filesystem;
namespace json = boost::json;
using schemas::Breadcrumb;
using schemas::BrowseFsEntry;
using schemas::FileEntry;
using schemas::ProjectInfo;

// A preview reads at most this much for its MAX_PREVIEW_BYTES characters (4 bytes each at most).
constexpr std::size_t kPreviewReadBytes = 4 * security::MAX_PREVIEW_BYTES;
// Added after the cut, so a shortened preview is longer than the limit by this line.
constexpr const char* kTruncatedLine = "\n\n--- truncated ---";

// The folders of the named roots, read from the settings on the loop at each request.
struct Roots {
  // Held by value, so that work on the pool uses its own copies and does not reach back into the
  // settings.
  fs::path projects, documents, slides, workspace;
};

// Slides is a subfolder of documents, so one slide can be reached under two names: `slides/a.html`
// in documents and `a.html` in slides.
Roots current_roots() {
  const auto& s = config::settings();
  return {s.PROJECTS_DIR, s.DOCUMENTS_DIR, s.DOCUMENTS_DIR / "slides", s.WORKSPACE_DIR};
}

std::optional<fs::path> root_folder(const Roots& roots, std::string_view root) {
  if (root == "projects") return roots.projects;
  if (root == "documents") return roots.documents;
  if (root == "slides") return roots.slides;
  if (root == "workspace") return roots.workspace;
  return std::nullopt;
}

// Turns an unknown name into a 400. Callers do this before touching the disk, so a wrong name
// creates and reads nothing.
fs::path folder_of_root(const Roots& roots, const std::string& root) {
  auto folder = root_folder(roots, root);
  if (!folder) throw net::HttpError(400, "Unknown root: " + root);
  return *folder;
}

fs::path resolved(const fs::path& p) { return security::resolve_path(p.string()); }

// A path inside a root: the root folder and the path, both resolved with their links.
struct Inside {
  fs::path root;
  fs::path full;
};

// Both paths are resolved before they are compared, so `..` and links are judged by where they
// lead. An absolute `rel` replaces `folder` in the join and is caught by the same check.
// Containment comes before existence: a path outside gives 403 whether or not something is there.
Inside resolve_safe_path(const fs::path& folder, const std::string& rel) {
  Inside out{resolved(folder), resolved(folder / rel)};
  if (!security::is_within(out.full, out.root)) throw net::HttpError(403, "Path traversal not allowed");
  std::error_code ec;
  // With an error code passed in, a path that cannot be examined counts as not there and gives 404
  // too.
  if (!fs::exists(out.full, ec)) throw net::HttpError(404, "Path not found");
  return out;
}

// What delete, rename and move act on: the named entry itself when it is a symbolic link (its
// folder resolved), so that a link is removed, renamed or moved and never what it points to.
fs::path named_entry(const fs::path& folder, const std::string& rel, const Inside& in) {
  // The path as the client wrote it, with its links still in place; `in.full` has already lost the
  // name of a final link.
  const fs::path lexical = folder / rel;
  const fs::path name = lexical.filename();
  // A path ending in a slash, `.` or `..` carries no entry name of its own, so the resolved path
  // stands for it.
  if (name.empty() || name == "." || name == "..") return in.full;
  std::error_code ec;
  // `symlink_status` looks at the entry without following it. Whatever is not a link, or cannot be
  // examined, goes on as the resolved path.
  if (!fs::is_symlink(fs::symlink_status(lexical, ec))) return in.full;
  // Links in the parent are followed but the last name is kept. With `a` a link to `b`, the path
  // `a/link` becomes `b/link` under the root.
  const fs::path entry = resolved(lexical.parent_path()) / name;
  // The link itself may lie outside the root even when its target lies inside, for example when
  // the parent leads out and the link leads back. Then the resolved path, which has passed the
  // check, is used.
  if (entry == in.root || !security::is_within(entry, in.root)) return in.full;
  return entry;
}

// Works on the text of the paths alone, so both must already be resolved; otherwise a link in the
// root's path would yield a chain of `..`.
std::string relative_text(const fs::path& path, const fs::path& root) {
  if (path == root) return ".";
  return path.lexically_relative(root).generic_string();
}

// The suffix as a file name shows it: from the last dot, unless the name starts or ends with it.
std::string suffix_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // `.bashrc` and `notes.` give an empty suffix, `a.tar.GZ` gives `.gz`.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return halvo::text::ascii_lower(name.substr(dot));
}

// Six decimals are microseconds: 123456789 nanoseconds become `.123456`. `gmtime_r` fills a local
// struct, as several pool threads may format times at once, and `tm` counts years from 1900 and
// months from 0.
std::string iso_utc(const timespec& t) {
  std::tm tm{};
  const std::time_t secs = t.tv_sec;
  gmtime_r(&secs, &tm);
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<long>(t.tv_nsec / 1000));
  return std::string(buf, static_cast<std::size_t>(n));
}

// One child of a folder, with what stat says of it (links followed; a dangling link as itself).
struct Listed {
  std::string name;
  bool is_dir = false;
  bool is_file = false;
  // Stays 0 for folders and other entries that are not regular files, whatever stat reports for
  // them.
  std::uint64_t size = 0;
  timespec mtime{};
};

// The children of `folder`. False when the folder cannot be opened; a read that fails midway
// keeps what was listed.
bool list_folder(const fs::path& folder, std::vector<Listed>& out) {
  // Entries are added to `out`, which is not cleared first; callers pass an empty vector.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  // The descriptor belongs to `dir` and goes away with closedir. Looking names up relative to it
  // ties them to the folder that was opened, even if that folder is renamed meanwhile.
  const int fd = ::dirfd(dir);
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) break;
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The first call follows links, so a link to a folder is listed as a folder. The second is for
    // a dangling link, described as itself; it is then neither folder nor file.
    if (::fstatat(fd, d->d_name, &st, 0) != 0 &&
        ::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone since it was listed
    Listed e;
    e.name = std::string(name);
    e.is_dir = S_ISDIR(st.st_mode);
    e.is_file = S_ISREG(st.st_mode);
    e.size = e.is_file ? static_cast<std::uint64_t>(st.st_size) : 0;
    e.mtime = st.st_mtim;
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return true;
}

std::vector<Listed> list_or_throw(const fs::path& folder) {
  std::vector<Listed> out;
  // `errno` still holds the reason from opendir, because list_folder returns straight after that
  // failure. Callers that may show an empty list call list_folder directly instead.
  if (!list_folder(folder, out))
    throw fs::filesystem_error("cannot list", folder, std::error_code(errno, std::generic_category()));
  return out;
}

// Folders first, then by name without regard to case.
void sort_listing(std::vector<Listed>& items) {
  // Each key is built once, not at every comparison. The leading digit puts folders first: folder
  // `Zoo` becomes `0zoo` and sorts before file `apple.txt`, which becomes `1apple.txt`. Names
  // equal but for case are ordered by their index, so they keep the order of the listing.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    keys.emplace_back((items[i].is_dir ? "0" : "1") + halvo::text::ascii_lower(items[i].name), i);
  std::sort(keys.begin(), keys.end());
  std::vector<Listed> sorted;
  sorted.reserve(items.size());
  // Each index occurs in one key, so no item is moved from twice.
  for (auto& [key, i] : keys) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// `rel_prefix` is joined without a separator: it must be empty or end in a slash.
FileEntry file_entry(const Listed& l, std::string_view rel_prefix) {
  FileEntry e;
  e.name = l.name;
  e.path = std::string(rel_prefix) + l.name;
  e.is_dir = l.is_dir;
  e.size = l.size;
  e.modified = iso_utc(l.mtime);
  e.extension = suffix_of(l.name);
  if (l.is_dir) {
    // A file of unrecognised type keeps the field's default value; no type is made up for it.
    e.mime_type = "inode/directory";
  } else if (auto type = net::known_content_type(l.name)) {
    e.mime_type = std::move(*type);
  }
  return e;
}

// The entries of a root's own folder (the overview's lists). Missing folders give none.
std::vector<FileEntry> top_entries(const fs::path& folder, bool files_only) {
  std::vector<Listed> items;
  // The result is ignored on purpose: a root that has not been created yet shows as empty in the
  // overview.
  list_folder(folder, items);
  std::erase_if(items, [&](const Listed& l) {
    return security::should_skip(l.name) || (files_only && !l.is_file);
  });
  // Compares bytes, so capitals come before small letters and folders stand among the files,
  // unlike sort_listing, which the browsing views use.
  std::sort(items.begin(), items.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  std::vector<FileEntry> out;
  out.reserve(items.size());
  for (const auto& l : items) out.push_back(file_entry(l, ""));
  return out;
}

std::vector<ProjectInfo> projects_of(const fs::path& folder) {
  std::vector<Listed> items;
  list_folder(folder, items);
  std::erase_if(items, [](const Listed& l) { return !l.is_dir || security::should_skip(l.name); });
  std::sort(items.begin(), items.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  std::vector<ProjectInfo> out;
  for (const auto& l : items) {
    const fs::path dir = folder / l.name;
    // The fallback is set before the attempt. If detection throws, the assignment does not happen
    // and the project keeps this kind, so one unreadable folder does not spoil the list.
    security::ProjectType type{"unknown", "Unknown"};
    try {
      type = security::detect_project_type(dir);
    } catch (const fs::filesystem_error&) {
      // An unreadable folder is listed as of unknown kind.
    }
    const auto stats = security::dir_stats(dir);
    out.push_back({l.name, l.name, type.id, type.label, stats.files, stats.bytes, iso_utc(l.mtime)});
  }
  return out;
}

// Changes ASCII letters alone; it makes the first breadcrumb from a root's name, `projects` giving
// `Projects`.
std::string capitalized(std::string_view word) {
  std::string out = halvo::text::ascii_lower(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

json::object browse(const Roots& roots, const std::string& root, const std::string& rel) {
  const fs::path folder = folder_of_root(roots, root);
  // Must come after the root's name is accepted and before the path is resolved, because
  // resolve_safe_path answers 404 for a missing folder. A root opened for the first time thus
  // shows as empty.
  fs::create_directories(folder);
  const Inside in = resolve_safe_path(folder, rel);
  if (!fs::is_directory(in.full)) throw net::HttpError(400, "Path is not a directory");
  // Taken from the resolved path, so a folder reached through a link is shown, with its
  // breadcrumbs, at its real place in the root.
  const std::string rel_path = relative_text(in.full, in.root);
  std::vector<Breadcrumb> crumbs{{capitalized(root), ""}};
  std::string prefix;
  if (rel_path != ".") {
    std::string so_far;
    // Each crumb holds the path up to its part. For `a/b` under documents they are `Documents`
    // with an empty path, `a` with `a`, and `b` with `a/b`.
    for (const auto& part : fs::path(rel_path)) {
      so_far += so_far.empty() ? part.string() : "/" + part.string();
      crumbs.push_back({part.string(), so_far});
    }
    // With the prefix, an entry's path is relative to the root and can be sent back as the next
    // `path`.
    prefix = rel_path + "/";
  }
  // A folder opened by name reports an error when it cannot be read, where the overview would show
  // it as empty.
  auto items = list_or_throw(in.full);
  std::erase_if(items, [](const Listed& l) { return security::should_skip(l.name); });
  sort_listing(items);
  std::vector<FileEntry> entries;
  entries.reserve(items.size());
  for (const auto& l : items) entries.push_back(file_entry(l, prefix));
  return schemas::browse_response(root, rel_path, crumbs, entries);
}

bool is_text_name(std::string_view name) {
  const std::string ext = suffix_of(name);
  const std::string lower = halvo::text::ascii_lower(name);
  // An entry may match the suffix or the whole name. The second is the one way in for names
  // without a suffix: for `.env`, suffix_of returns nothing.
  for (const auto entry : security::TEXT_EXTENSIONS) {
    const std::string e = halvo::text::ascii_lower(entry);
    if ((!ext.empty() && e == ext) || e == lower) return true;
  }
  return false;
}

// The first `limit` bytes of a regular file and its size.
std::pair<std::string, std::uint64_t> read_head(const fs::path& file, std::size_t limit) {
  security::UniqueFd fd = security::open_regular(file, O_RDONLY);
  struct stat st {};
  // The size is asked of the open descriptor, so it and the bytes belong to the same file even if
  // the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    throw fs::filesystem_error("cannot stat", file, std::error_code(errno, std::generic_category()));
  // The smaller of limit and size. A file that grows during the read is cut at the size seen here,
  // and an empty one is not read at all.
  std::string out(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size)), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    // A signal interrupted the read before data arrived; the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw fs::filesystem_error("cannot read", file, std::error_code(errno, std::generic_category()));
    // The file became shorter than its reported size. The loop stops and the resize below drops
    // the unfilled tail.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return {std::move(out), static_cast<std::uint64_t>(st.st_size)};
}

json::object preview(const Roots& roots, const std::string& root, const std::string& rel) {
  const Inside in = resolve_safe_path(folder_of_root(roots, root), rel);
  if (fs::is_directory(in.full)) throw net::HttpError(400, "Cannot preview a directory");
  // The name after links are followed: it is the target's suffix that decides whether the file may
  // be previewed, while the answer's path stays as requested.
  const std::string name = in.full.filename().string();
  if (!is_text_name(name))
    throw net::HttpError(415, "Cannot preview files with extension '" + suffix_of(name) + "'");
  auto [bytes, size] = read_head(in.full, kPreviewReadBytes);
  // Repaired before the cut below, because reading a fixed number of bytes can stop in the middle
  // of a character.
  std::string content = halvo::text::repair_utf8(bytes);
  if (size > security::MAX_PREVIEW_BYTES) {
    content = std::string(utils::utf8_prefix(content, security::MAX_PREVIEW_BYTES)) + kTruncatedLine;
  }
  schemas::FilePreview out{rel, name, std::move(content), size,
                           net::known_content_type(name).value_or("text/plain")};
  return schemas::to_json(out);
}

std::string slide_page(const Roots& roots, const std::string& rel) {
  const Inside in = resolve_safe_path(roots.slides, rel);
  if (fs::is_directory(in.full)) throw net::HttpError(400, "Cannot view a directory");
  // Taken from the resolved path, so a link called `a.html` that leads to a text file is refused.
  const std::string ext = halvo::text::ascii_lower(in.full.extension().string());
  if (ext != ".html" && ext != ".htm") throw net::HttpError(415, "Only HTML slides can be viewed");
  // With no limit of its own here, the read is bounded by the file's size; a page cut short could
  // lose its script or closing tags.
  auto [bytes, size] = read_head(in.full, std::numeric_limits<std::size_t>::max());
  return halvo::text::repair_utf8(bytes);
}

// An empty list means no restriction. `folder` must already be resolved, since it is compared with
// resolved roots.
bool allowed(const fs::path& folder, const std::vector<std::string>& allowed_dirs) {
  if (allowed_dirs.empty()) return true;
  for (const auto& dir : allowed_dirs) {
    std::error_code ec;
    fs::path root;
    try {
      root = resolved(config::expand_home(dir));
    } catch (const fs::filesystem_error&) {
      // An entry that cannot be resolved admits nothing, and the remaining ones are still tried.
      continue;
    }
    if (security::is_within(folder, root)) return true;
  }
  return false;
}

// A new folder's name: stripped, not empty, no separator, not hidden.
std::string folder_name(std::string_view given) {
  // Stripped before the tests, so that blanks in front of a dot do not hide it from the check for
  // hidden names.
  std::string name = halvo::text::trimmed(given);
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.starts_with('.'))
    throw net::HttpError(400, "Invalid folder name");
  return name;
}

// Asks about the name itself without following it: a dangling link counts as present, because its
// name is taken.
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path make_folder(const fs::path& parent, const std::string& name) {
  const fs::path target = parent / name;
  if (exists_here(target)) throw net::HttpError(409, "Folder already exists");
  std::error_code ec;
  if (!fs::create_directory(target, ec)) {
    // `create_directory` returns false without an error when the folder is already there. Since
    // the test above found the name free, that means another request made it in between, and the
    // answer is the same 409.
    if (ec == std::errc::file_exists || !ec) throw net::HttpError(409, "Folder already exists");
    throw fs::filesystem_error("cannot create folder", target, ec);
  }
  return target;
}

json::object create_folder(const std::string& parent_path, const std::string& name_in,
                           const std::vector<std::string>& allowed_dirs) {
  std::error_code ec;
  // Resolved before the check against the allowed directories, so a link inside one of them cannot
  // stand for a folder elsewhere.
  const fs::path parent = resolved(parent_path);
  if (!fs::is_directory(parent, ec)) throw net::HttpError(404, "Parent path not found");
  if (!allowed(parent, allowed_dirs)) throw net::HttpError(403, "Path outside allowed directories");
  const std::string name = folder_name(name_in);
  // The picker works with absolute paths, so the full path is returned here; create_folder_in_root
  // returns one relative to its root.
  return {{"path", make_folder(parent, name).string()}};
}

json::object browse_fs(const std::string& path_in, bool include_files,
                       const std::vector<std::string>& allowed_dirs) {
  // An empty path opens the home folder, which still has to pass the allowed check below.
  const fs::path folder = resolved(path_in.empty() ? config::expand_home("~").string() : path_in);
  std::error_code ec;
  if (!fs::exists(folder, ec)) throw net::HttpError(404, "Path not found");
  if (!fs::is_directory(folder, ec)) throw net::HttpError(400, "Path is not a directory");
  if (!allowed(folder, allowed_dirs)) throw net::HttpError(403, "Path outside allowed directories");
  std::vector<Breadcrumb> crumbs{{"/", "/"}};
  fs::path so_far = "/";
  // `relative_path` leaves out the leading slash, which has its own crumb already. `/home/u` gives
  // `/`, `/home` and `/home/u`.
  for (const auto& part : folder.relative_path()) {
    if (part.empty()) continue;
    so_far /= part;
    crumbs.push_back({part.string(), so_far.string()});
  }
  std::vector<Listed> items;
  // The result is ignored, so a folder that exists but cannot be read shows as empty and the user
  // can still go back up.
  list_folder(folder, items);
  std::erase_if(items, [&](const Listed& l) {
    // Hidden names are dropped even when files are wanted. A link to a folder counts as a folder
    // here, since the listing follows links.
    return l.name.starts_with('.') || (!l.is_dir && !include_files);
  });
  sort_listing(items);
  std::vector<BrowseFsEntry> entries;
  entries.reserve(items.size());
  for (const auto& l : items) entries.push_back({l.name, (folder / l.name).string(), l.is_dir});
  return schemas::browse_fs_response(folder.string(), crumbs, entries);
}

// Renames without replacing what is there; false when the target exists.
bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  // The kernel checks the target and renames in one step. A plain rename would silently replace a
  // file that appeared after the caller's own test. `ec` is written on failure alone.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  ec = std::error_code(errno, std::generic_category());
  return false;
}

void remove_entry(const fs::path& entry) {
  remove_tree(entry);
  // Success is judged by whether the name is gone from the folder, so leftovers of a partial
  // removal are reported as an error.
  if (exists_here(entry))
    throw fs::filesystem_error("cannot delete", entry, std::make_error_code(std::errc::permission_denied));
}

json::object delete_entry(const Roots& roots, const std::string& root, const std::string& rel) {
  const fs::path folder = folder_of_root(roots, root);
  const Inside in = resolve_safe_path(folder, rel);
  // Compares resolved paths, so an empty path, `.` and a link that leads to the root are refused
  // alike.
  if (in.full == in.root) throw net::HttpError(403, "Cannot delete root directory");
  remove_entry(named_entry(folder, rel, in));
  return {{"success", true}};
}

json::object rename_entry(const Roots& roots, const std::string& root, const std::string& rel,
                          const std::string& new_name_in) {
  const fs::path folder = folder_of_root(roots, root);
  const Inside in = resolve_safe_path(folder, rel);
  if (in.full == in.root) throw net::HttpError(403, "Cannot rename root directory");
  const std::string new_name = halvo::text::trimmed(new_name_in);
  // A separator would turn the rename into a move to another folder. A leading dot is accepted
  // here, unlike in folder_name.
  if (new_name.empty() || new_name.find_first_of("/\\") != std::string::npos)
    throw net::HttpError(400, "Invalid name");
  const fs::path entry = named_entry(folder, rel, in);
  // Built from the entry's own folder, so a renamed link stays where the link was and does not go
  // to its target's folder.
  const fs::path target = entry.parent_path() / new_name;
  // Gives the usual conflict a clear answer, also for a new name equal to the old one; the rename
  // below covers a name taken after this test.
  if (exists_here(target)) throw net::HttpError(409, "Name already exists");
  std::error_code ec;
  if (!rename_no_replace(entry, target, ec)) {
    if (ec == std::errc::file_exists) throw net::HttpError(409, "Name already exists");
    throw fs::filesystem_error("cannot rename", entry, target, ec);
  }
  return {{"new_path", relative_text(target, in.root)}};
}

// Copies an entry without following links, for a move to another file system.
void copy_entry(const fs::path& from, const fs::path& to) {
  // The kind is read without following links and reused below. Asking about the path itself would
  // follow a link and copy the folder behind it.
  const auto st = fs::symlink_status(from);
  if (fs::is_symlink(st)) {
    fs::copy_symlink(from, to);
  } else if (fs::is_directory(st)) {
    copy_tree(from, to);
  } else {
    copy_file_with_times(from, to);
  }
}

json::object move_entry(const Roots& roots, const std::string& root, const std::string& rel,
                        const std::string& dest_rel) {
  const fs::path folder = folder_of_root(roots, root);
  const Inside in = resolve_safe_path(folder, rel);
  // Resolved against the same root as the source, so a move cannot cross from one root to another.
  // An empty `dest_dir` means the root itself.
  const Inside dest = resolve_safe_path(folder, dest_rel);
  if (!fs::is_directory(dest.full)) throw net::HttpError(400, "Destination is not a directory");
  const fs::path entry = named_entry(folder, rel, in);
  const fs::path target = dest.full / entry.filename();
  // Moving an entry into the folder it is already in ends here, because the target is then the
  // entry itself.
  if (exists_here(target)) throw net::HttpError(409, "Name already exists in destination");
  // Stops `a` from going into `a/b`, where a copy would descend into its own output. It also
  // covers the root, which has no test of its own here: a destination within the root is within
  // the entry.
  if (security::is_within(dest.full, entry)) throw net::HttpError(400, "Cannot move into itself");
  std::error_code ec;
  if (!rename_no_replace(entry, target, ec)) {
    if (ec == std::errc::file_exists) throw net::HttpError(409, "Name already exists in destination");
    // Other failures would not be cured by copying, so they are reported as they are.
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", entry, target, ec);
    // Another file system: copy, and remove the source only once the copy is complete.
    try {
      copy_entry(entry, target);
    } catch (...) {
      // Clears the half-made copy, so that a retry does not meet a conflict; the source has not
      // been touched at this point.
      remove_tree(target);
      throw;
    }
    // If this fails, the request ends in an error although the complete copy is already in place.
    remove_entry(entry);
  }
  return {{"new_path", relative_text(target, in.root)}};
}

json::object create_folder_in_root(const Roots& roots, const std::string& root,
                                   const std::string& parent_rel, const std::string& name_in) {
  const fs::path folder = folder_of_root(roots, root);
  // The root is resolved but not created, so a root folder that does not exist yet gives 404
  // below, unlike in browse.
  const fs::path base = resolved(folder);
  const fs::path parent = parent_rel.empty() ? base : resolved(folder / parent_rel);
  // Checked before the folder is looked up: a parent outside the root gives 403 whether or not it
  // exists.
  if (!security::is_within(parent, base)) throw net::HttpError(403, "Path traversal not allowed");
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) throw net::HttpError(404, "Parent path not found");
  const std::string name = folder_name(name_in);
  return {{"path", relative_text(make_folder(parent, name), base)}};
}

// A field that is missing or not a string reads as empty. For `parent_path` in a root and for
// `dest_dir`, empty means the root folder.
std::string text_field(const json::object& body, std::string_view key) {
  const auto* v = body.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// What a changing route reads of the settings, on the loop, before its file work.
struct Context {
  Roots roots;
  std::vector<std::string> allowed;  // allowed_directories_list
};

// A POST route: the body checked against its record, then `work` (context, body) on the pool.
template <class Work>
void post_route(net::Router& r, std::string_view path, net::Schema (*schema)(), Work work) {
  // The schema function and the work are captured by copy, because the route is called long after
  // post_route has returned.
  r.post(path, [schema, work](net::Request& req) -> net::awaitable<net::Response> {
    // Comes first, so a body that does not fit its record starts no file work.
    const json::object body = net::validate_body(req, schema());
    const Context context{current_roots(), config::settings().allowed_directories_list()};
    // The references to `body` and `context` hold because both live in the coroutine's frame,
    // which waits here until the work is done.
    json::object out = co_await net::offload([&] { return work(context, body); });
    co_return net::Response::json(out);
  });
}

}  // namespace explore_detail

// Builds the routes under `/explore`. The reading routes take their parameters from the URL and
// are written out; the changing ones differ just in schema and work and go through post_route. In
// both, settings are read before the work is handed to the pool.
net::Router explore_router() {
  namespace d = explore_detail;
  net::Router r("/explore");

  r.get("/roots", [](net::Request&) -> net::awaitable<net::Response> {
    const d::Roots roots = d::current_roots();
    boost::json::object out = co_await net::offload([&roots] {
      const auto projects = d::projects_of(roots.projects);
      const auto documents = d::top_entries(roots.documents, false);
      // Folders are left out of the slides, since a slide is opened as a single page.
      const auto slides = d::top_entries(roots.slides, true);
      return schemas::roots_response(projects, documents, slides);
    });
    co_return net::Response::json(out);
  });

  r.get("/browse/{root}", [](net::Request& req) -> net::awaitable<net::Response> {
    const d::Roots roots = d::current_roots();
    const std::string root = req.path_param("root");
    // The path may be left out, which lists the root itself; a preview needs a file and so
    // requires it.
    const std::string rel = net::query_string(req, "path").value_or("");
    boost::json::object out = co_await net::offload([&] { return d::browse(roots, root, rel); });
    co_return net::Response::json(out);
  });

  r.get("/preview/{root}", [](net::Request& req) -> net::awaitable<net::Response> {
    const d::Roots roots = d::current_roots();
    const std::string root = req.path_param("root");
    const std::string rel = net::query_required(req, "path");
    boost::json::object out = co_await net::offload([&] { return d::preview(roots, root, rel); });
    co_return net::Response::json(out);
  });

  // Pages the model wrote, perhaps from web text: shown without this origin's storage or
  // workers, their own script still running.
  r.get("/slides/view", [](net::Request& req) -> net::awaitable<net::Response> {
    const d::Roots roots = d::current_roots();
    const std::string rel = net::query_required(req, "path");
    std::string page = co_await net::offload([&] { return d::slide_page(roots, rel); });
    net::Response res = net::Response::html(std::move(page));
    // As a response header it holds also when the page is opened in its own tab, where a sandbox
    // attribute on a frame would not apply. Without `allow-same-origin` the page gets an opaque
    // origin.
    res.headers.set("Content-Security-Policy", "sandbox allow-scripts");
    res.headers.set("Referrer-Policy", "no-referrer");
    co_return res;
  });

  // The schema is passed as a function and called for each request. This route takes an absolute
  // parent and is bounded by the allowed directories, not by a root.
  d::post_route(r, "/create-folder", schemas::create_folder_request, [](const d::Context& c, const auto& body) {
    return d::create_folder(d::text_field(body, "parent_path"), d::text_field(body, "name"), c.allowed);
  });
  r.get("/browse-fs", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string path = net::query_string(req, "path").value_or("");
    const bool include_files = net::query_bool(req, "include_files", false);
    // Fetched before the hand-over, so the pool works on this local list and not on the settings.
    const auto allowed_dirs = config::settings().allowed_directories_list();
    boost::json::object out =
        co_await net::offload([&] { return d::browse_fs(path, include_files, allowed_dirs); });
    co_return net::Response::json(out);
  });

  d::post_route(r, "/delete", schemas::delete_request, [](const d::Context& c, const auto& body) {
    return d::delete_entry(c.roots, d::text_field(body, "root"), d::text_field(body, "path"));
  });
  d::post_route(r, "/rename", schemas::rename_request, [](const d::Context& c, const auto& body) {
    return d::rename_entry(c.roots, d::text_field(body, "root"), d::text_field(body, "path"),
                           d::text_field(body, "new_name"));
  });
  d::post_route(r, "/move", schemas::move_request, [](const d::Context& c, const auto& body) {
    return d::move_entry(c.roots, d::text_field(body, "root"), d::text_field(body, "path"),
                         d::text_field(body, "dest_dir"));
  });
  // The counterpart of `/create-folder` for the named roots: the parent is relative and is held
  // inside its root, so the allowed directories play no part.
  d::post_route(r, "/create-folder-in-root", schemas::create_folder_in_root_request,
                [](const d::Context& c, const auto& body) {
                  return d::create_folder_in_root(c.roots, d::text_field(body, "root"),
                                                  d::text_field(body, "parent_path"),
                                                  d::text_field(body, "name"));
                });

  return r;
}

}  // namespace vexo::routers
