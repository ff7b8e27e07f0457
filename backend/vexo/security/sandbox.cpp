/*
 * Decides whether a path may be used under the settings, and opens files without following links.
 * The text is resolved first, the result is checked against the protected files and the allowed
 * roots, and that same result is what gets opened. Opening goes down from "/" one component at a
 * time, each relative to the folder handle before it, so a link put in place after the check makes
 * the open fail instead of leading elsewhere. A path the rules refuse throws SandboxViolation; a
 * failed system call throws std::system_error.
 */
#include "vexo/security/sandbox.h"

#include "vexo/config/home_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "text/text.h"
#include "vexo/security/texts.h"

namespace vexo::security {
namespace fs = std::filesystem;

namespace {

// Appends the trimmed entries and drops empty ones: "a,,b" adds "a" and "b". The last entry sets
// pos to size + 1, which ends the loop.
void add_comma_list(std::vector<std::string>& out, std::string_view list) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    const auto entry = halvo::text::trim(list.substr(pos, end - pos));
    if (!entry.empty()) out.emplace_back(entry);
    pos = end + 1;
  }
}

}  // namespace

fs::path resolve_path(std::string_view path) {
  fs::path p = config::expand_home(path);
  if (p.is_relative()) p = fs::current_path() / p;
  // Resolves links in the part that exists and only normalizes the rest, so a file yet to be
  // created can be checked too.
  fs::path out = fs::weakly_canonical(p);
  // "a/b/" resolves with an empty last component; the folder is meant.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

std::vector<fs::path> get_allowed_roots(const config::Settings& s) {
  // Here an empty list means that no root limits apply.
  if (s.FILESYSTEM_MODE == "full") return {};
  std::vector<std::string> raw = {s.WORKSPACE_DIR.string(), s.DATA_DIR.string(),
                                  s.DOCUMENTS_DIR.string()};
  std::error_code ec;
  const auto tmp = fs::temp_directory_path(ec);
  if (!ec) raw.push_back(tmp.string());
  add_comma_list(raw, s.ALLOWED_DIRECTORIES);
  add_comma_list(raw, s.EXTRA_ALLOWED_DIRECTORIES);

  std::vector<fs::path> roots;
  for (const auto& r : raw) {
    if (r.empty()) continue;
    fs::path resolved;
    try {
      resolved = resolve_path(r);
    } catch (const fs::filesystem_error&) {
      continue;  // a root that cannot be resolved admits nothing
    }
    bool seen = false;
    // Compared after resolving, so a folder and a link to it make one root.
    for (const auto& have : roots) seen = seen || have == resolved;
    if (!seen) roots.push_back(std::move(resolved));
  }
  return roots;
}

std::vector<fs::path> get_allowed_roots() { return get_allowed_roots(config::settings()); }

// Compares whole components, not characters: /srv/database is not within /srv/data, while
// /srv/data itself is. Both paths must be resolved already, since ".." and links are not
// interpreted here.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::vector<fs::path> protected_files(const config::Settings& s) {
  std::vector<fs::path> out;
  const auto add = [&out](const fs::path& p) {
    if (p.empty()) return;
    try {
      out.push_back(resolve_path(p.string()));
    } catch (const fs::filesystem_error&) {
      // A file that cannot be resolved stays on the list in its lexical form; dropping it would
      // lift its protection.
      out.push_back(p.lexically_normal());
    }
  };
  if (!s.DATA_DIR.empty()) {
    fs::path data;
    try {
      data = resolve_path(s.DATA_DIR.string());
    } catch (const fs::filesystem_error&) {
      data = s.DATA_DIR.lexically_normal();
    }
    for (const char* db : {"vexo.db", "kessa.db", "vexo-fts.db"}) {
      // SQLite keeps database content in these side files as well, so each database gives four
      // paths, whether or not the files exist.
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        out.push_back(data / (std::string(db) + suffix));
      }
    }
    out.push_back(data / ".env");
  }
  add(s.env_file_path());
  if (!s.PROJECT_ROOT.empty()) {
    add(s.PROJECT_ROOT / ".env.local");
    add(s.PROJECT_ROOT / ".env.electron");
  }
  return out;
}

bool is_protected(const fs::path& path, const std::vector<fs::path>& files) {
  return std::find(files.begin(), files.end(), path) != files.end();
}

fs::path validate_path(std::string_view path, const config::Settings& s) {
  const fs::path resolved = resolve_path(path);
  // Checked before the mode, so these files are refused even in "full" mode. As the path is
  // resolved, a symbolic link to one of them is refused too.
  if (is_protected(resolved, protected_files(s))) {
    throw SandboxViolation(texts::kAccessDeniedPrefix + std::string(path) + texts::kProtectedSuffix);
  }
  if (s.FILESYSTEM_MODE == "full") return resolved;
  const auto roots = get_allowed_roots(s);
  if (roots.empty()) return resolved;
  for (const auto& root : roots) {
    if (is_within(resolved, root)) return resolved;
  }
  std::string shown;
  // The message names at most four roots.
  for (std::size_t i = 0; i < roots.size() && i < 4; ++i) {
    if (i) shown += ", ";
    shown += roots[i].string();
  }
  throw SandboxViolation(texts::kAccessDeniedPrefix + std::string(path) +
                         texts::kAccessDeniedMiddle + shown + texts::kAccessDeniedSuffix);
}

fs::path validate_path(std::string_view path) { return validate_path(path, config::settings()); }

bool is_path_allowed(std::string_view path, const config::Settings& s) {
  try {
    validate_path(path, s);
    return true;
  } catch (const SandboxViolation&) {
    return false;
  }
}

bool is_path_allowed(std::string_view path) { return is_path_allowed(path, config::settings()); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep. The exchange
  // leaves -1 in the source, so its destructor closes nothing.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reports errno, so it has to follow the failing call directly, or an assignment to errno as in
// the path checks below.
[[noreturn]] void fail_open(const char* what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + p.string());
}

}  // namespace

// Returns a handle on the parent folder and the last name, which is neither opened nor checked:
// /srv/a/b.txt gives the folder /srv/a and "b.txt". Callers must open that name relative to the
// handle and refuse links themselves.
OpenedParent open_parent_no_follow(const fs::path& resolved, bool make_missing) {
  if (!resolved.is_absolute()) {
    errno = EINVAL;
    fail_open("not an absolute path:", resolved);
  }
  std::vector<std::string> parts;
  for (const auto& part : resolved.relative_path()) {
    const auto name = part.string();
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      errno = EINVAL;
      fail_open("not a resolved path:", resolved);
    }
    parts.push_back(name);
  }
  OpenedParent out;
  // O_PATH needs no read permission on the folder and still serves as the base for openat.
  out.dir = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.dir) fail_open("cannot open", resolved);
  if (parts.empty()) {
    out.name = ".";
    return out;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(out.dir.get(), name, kDirFlags));
    if (!next && errno == ENOENT && make_missing) {
      // EEXIST means that someone else made the entry in the meantime. The second open applies the
      // same flags, so a link or a plain file there is still refused.
      if (::mkdirat(out.dir.get(), name, 0777) != 0 && errno != EEXIST) fail_open("cannot create", resolved);
      next = UniqueFd(::openat(out.dir.get(), name, kDirFlags));
    }
    if (!next) fail_open("cannot open", resolved);
    // The assignment closes the handle of the folder above.
    out.dir = std::move(next);
  }
  out.name = parts.back();
  return out;
}

UniqueFd open_no_follow(const fs::path& resolved, int flags, mode_t mode) {
  const OpenedParent parent = open_parent_no_follow(resolved);
  UniqueFd fd(::openat(parent.dir.get(), parent.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) fail_open("cannot open", resolved);
  return fd;
}

UniqueFd open_regular_at(const OpenedParent& parent, int flags, const fs::path& shown, mode_t mode) {
  struct stat st {};
  // Looked at before opening, because opening a FIFO or a device can block or have effects of its
  // own. A missing name passes only when the flags ask to create it.
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      fail_open("cannot open", shown);
    }
    if (!S_ISREG(st.st_mode)) throw NotRegularFile(shown);
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    fail_open("cannot open", shown);
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO that took the file's place, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  UniqueFd fd(::openat(parent.dir.get(), parent.name.c_str(),
                       flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  // Swapped since the look: a link (ELOOP) or a FIFO without a reader or a socket (ENXIO).
  if (!fd && (errno == ELOOP || errno == ENXIO)) throw NotRegularFile(shown);
  if (!fd) fail_open("cannot open", shown);
  if (::fstat(fd.get(), &st) != 0) fail_open("cannot examine", shown);
  // The first look was at the name; this one is at what was really opened, so a swap between the
  // two is noticed.
  if (!S_ISREG(st.st_mode)) throw NotRegularFile(shown);
  // Regular files ignore O_NONBLOCK; it is cleared so that nothing later depends on that.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

UniqueFd open_regular(const fs::path& resolved, int flags, mode_t mode, bool make_parents) {
  return open_regular_at(open_parent_no_follow(resolved, make_parents), flags, resolved, mode);
}

OpenedPath open_validated(std::string_view path, int flags, const config::Settings& s,
                          mode_t mode) {
  fs::path resolved = validate_path(path, s);
  // Opens the resolved path, not the caller's text, which could resolve differently a second time.
  UniqueFd fd = open_regular(resolved, flags, mode);
  return {std::move(resolved), std::move(fd)};
}

OpenedPath open_validated(std::string_view path, int flags, mode_t mode) {
  return open_validated(path, flags, config::settings(), mode);
}

}  // namespace vexo::security
