// The filesystem sandbox. In restricted mode (FILESYSTEM_MODE "restricted") only paths at or
// below an allowed root may be touched; in full mode everything may. Every file-touching tool
// and route checks outside paths here first. The roots are computed from the settings at each
// check, so a settings change applies to the next one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/config/settings.h"

namespace vexo::security {

// A refused path. The message is shown to the agent as the tool's result.
class SandboxViolation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A leading "~" becomes the home folder, a relative path is taken from the current folder,
// symbolic links are followed for every part that exists, "." and ".." are removed; the parts
// that do not exist yet are kept as written after that.
std::filesystem::path resolve_path(std::string_view path);

// Restricted mode: WORKSPACE_DIR, DATA_DIR, DOCUMENTS_DIR, the temporary folder, then the
// entries of ALLOWED_DIRECTORIES and EXTRA_ALLOWED_DIRECTORIES, each resolved, duplicates
// after resolution dropped (the first keeps its place). Full mode: empty.
std::vector<std::filesystem::path> get_allowed_roots(const config::Settings& s);
std::vector<std::filesystem::path> get_allowed_roots();

// True when `path` equals `root` or lies below it, compared by whole components (a sibling
// "/data2" is not below "/data"). Both must be resolved already.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The backend's own files, which no tool may read or write in any mode: the databases in
// DATA_DIR with their WAL, shared-memory and journal files (the sign-in tokens live there), and
// the env files. Resolved paths.
std::vector<std::filesystem::path> protected_files(const config::Settings& s);
// Whether the resolved `path` is one of `files`.
bool is_protected(const std::filesystem::path& path, const std::vector<std::filesystem::path>& files);

// The resolved path, or SandboxViolation when restricted mode refuses it or when it is one of
// the backend's own files (in every mode).
std::filesystem::path validate_path(std::string_view path, const config::Settings& s);
std::filesystem::path validate_path(std::string_view path);

bool is_path_allowed(std::string_view path, const config::Settings& s);
bool is_path_allowed(std::string_view path);

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A path that names something other than a regular file (a FIFO, socket, device, folder or a
// link planted where the check saw none). what() is "Not a regular file: <path>".
class NotRegularFile : public std::runtime_error {
 public:
  explicit NotRegularFile(const std::filesystem::path& p)
      : std::runtime_error("Not a regular file: " + p.string()) {}
};

struct OpenedPath {
  std::filesystem::path path;  // the resolved path that was checked and opened
  UniqueFd fd;
};

// Opens an absolute path that must hold no symbolic link and no "." or ".." part, walking
// its components from "/" with openat and O_NOFOLLOW: a component that is a link fails with
// ELOOP (or ENOTDIR) instead of being followed. `flags` are open(2) flags (O_CLOEXEC is
// added); `mode` applies when a file is created. Throws std::system_error.
UniqueFd open_no_follow(const std::filesystem::path& resolved, int flags, mode_t mode = 0644);

// The folder holding a resolved path, opened as open_no_follow walks it (O_PATH), and the
// path's last component. With `make_missing`, folders that do not exist are created on the
// way (mode 0777 less the umask), each below the one opened before it.
struct OpenedParent {
  UniqueFd dir;
  std::string name;
};
OpenedParent open_parent_no_follow(const std::filesystem::path& resolved, bool make_missing = false);

// Opens the regular file `name` in `parent` without following a link and with O_NONBLOCK, so
// that neither a link nor a FIFO or device can make the open lead elsewhere or block; the type
// is checked before the open and again on the descriptor. Throws NotRegularFile (naming
// `shown`) when it is not a regular file, std::system_error when the open fails (EISDIR for a
// folder).
UniqueFd open_regular_at(const OpenedParent& parent, int flags, const std::filesystem::path& shown,
                         mode_t mode = 0644);
// open_parent_no_follow then open_regular_at.
UniqueFd open_regular(const std::filesystem::path& resolved, int flags, mode_t mode = 0644,
                      bool make_parents = false);

// Checks `path` as validate_path does, then opens exactly the resolved path with
// open_regular, so a component that became a symbolic link after the check fails instead of
// leading elsewhere, and anything but a regular file is refused. Missing parent folders are
// not created. Throws SandboxViolation for a refused path, NotRegularFile, std::system_error
// when the open fails.
OpenedPath open_validated(std::string_view path, int flags, const config::Settings& s,
                          mode_t mode = 0644);
OpenedPath open_validated(std::string_view path, int flags, mode_t mode = 0644);

}  // namespace vexo::security
