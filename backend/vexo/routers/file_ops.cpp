/*
 * Deletes and copies folder trees without following the links inside them, and decides whether a
 * folder may serve as the workspace. Both deleting functions end in one helper that retries after
 * changing permissions; remove_tree drops its error, while empty_folder throws it for a file or
 * link directly inside. The copying functions throw on failure but carry over file times only
 * where they can. The workspace check changes nothing on disk and returns a refusal text, or
 * nullopt if the folder is acceptable.
 */
#include "vexo/routers/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <system_error>

#include "vexo/config/home_path.h"
#include "vexo/routers/core_texts.h"
#include "vexo/security/sandbox.h"

namespace vexo::routers {
namespace fs = std::filesystem;

namespace {

void make_owner_rwx(const fs::path& p) {
  std::error_code ec;
  // Links have no permissions of their own on Linux.
  if (fs::is_symlink(fs::symlink_status(p, ec))) return;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
}

// Removes one file, link or empty folder, with the one retry after making it writable.
std::error_code remove_one(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (!ec) return ec;
  make_owner_rwx(p);
  ec.clear();
  fs::remove(p, ec);
  return ec;
}

}  // namespace

void remove_tree(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is removed as a link and its
  // target keeps its contents.
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st)) {
    fs::directory_iterator it(path, ec);
    if (ec) {
      make_owner_rwx(path);
      ec.clear();
      it = fs::directory_iterator(path, ec);
    }
    if (!ec) {
      // The paths are collected before anything is deleted, because it is unspecified whether an
      // open directory iterator notices entries removed meanwhile.
      std::vector<fs::path> children;
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        children.push_back(it->path());
      }
      for (const auto& child : children) remove_tree(child);
    }
  }
  remove_one(path);
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  // The second test follows links, so a link to a folder is accepted and the target's entries are
  // removed. The folder itself stays.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) && !fs::is_directory(folder, ec)) return;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  for (const auto& p : entries) {
    const auto st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) {
      remove_tree(p);
      continue;
    }
    if (const auto err = remove_one(p)) throw fs::filesystem_error("cannot delete", p, err);
  }
}

void copy_file_with_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    // utimensat expects the access time first, then the modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const auto target = to / entry.path().filename();
    const auto st = entry.symlink_status();
    if (fs::is_symlink(st)) {
      std::error_code ec;
      // copy_symlink fails if the target name exists. Checking without following links also finds
      // a dangling link there.
      if (fs::exists(fs::symlink_status(target, ec))) fs::remove(target);
      fs::copy_symlink(entry.path(), target);
    } else if (fs::is_directory(st)) {
      copy_tree(entry.path(), target);
    } else if (fs::is_regular_file(st)) {
      copy_file_with_times(entry.path(), target);
    }
  }
}

std::optional<std::string> workspace_refusal(const fs::path& workspace, const fs::path& data_dir) {
  const auto resolve = [](const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(p.is_absolute() ? p : fs::current_path() / p, ec);
    if (ec) r = (fs::current_path() / p).lexically_normal();
    // A trailing slash leaves an empty last part, so "/a/b/" would not equal "/a/b". The root has
    // no relative path and is kept.
    if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
    return r;
  };
  std::string text = workspace.string();
  // The system would take a path cut at its NUL, or refuse one beyond its limit only later.
  if (text.find('\0') != std::string::npos) return texts::kWorkspaceHoldsNul;
  if (text.size() >= PATH_MAX) return texts::kWorkspaceTooLong;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return texts::kWorkspaceNotAbsolute;
  const fs::path given = config::expand_home(text);
  // Expanding the home folder can lengthen the path, so the limit is checked again.
  if (given.string().size() >= PATH_MAX) return texts::kWorkspaceTooLong;
  if (!given.is_absolute()) return texts::kWorkspaceNotAbsolute;
  const fs::path ws = resolve(given);
  // Must come before the first part is read below: "/" has only one part, so the iterator there
  // would be at the end.
  if (ws == ws.root_path()) return texts::kWorkspaceIsRoot;
  if (ws == resolve(config::home_folder())) return texts::kWorkspaceIsHome;
  // The system's own folders (and what lies below them).
  const auto top = *std::next(ws.begin());  // the first part after "/"
  const std::string first = top.string();
  for (const char* system : {"etc", "usr", "bin", "sbin", "boot", "dev", "proc", "sys"})
    if (first == system) return texts::kWorkspaceIsSystem;
  // Matches by prefix, so lib64 is refused, as is any other first part that begins with "lib".
  if (first.starts_with("lib")) return texts::kWorkspaceIsSystem;
  if (security::is_within(resolve(data_dir), ws)) return texts::kWorkspaceHoldsData;
  return std::nullopt;
}

}  // namespace vexo::routers
