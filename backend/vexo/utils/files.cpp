/*
 * Writes whole contents to files, by replacement or by appending. For a replacement,
 * write_replacing settles the mode and opens the parent folder, then replace_in_folder fills a
 * temporary file through write_all and renames it over the target. Content, mode, sync and close
 * all come before the rename, so a failure in any of them leaves the target untouched.
 */
#include "vexo/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace vexo::utils {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run before another system call can overwrite it.
[[noreturn]] void throw_errno_of(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno_of(what);
    }
    // A short write is no error: with 10 bytes left and 4 written, the next round sends the other
    // 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

mode_t new_file_mode() {
  // umask can be read only by setting it, so the old mask is put back at once. A mask of 022 gives
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void replace_in_folder(int dir, const std::string& name, std::string_view bytes, mode_t mode,
                       const fs::path& shown, Sync sync) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string tmp = "." + name + ".tmp" + std::to_string(rng() % 1000000007);
  const std::string tmp_shown = (shown.parent_path() / tmp).string();
  // Mode 0600 keeps other users from opening the file while it fills; fchmod later sets the wanted
  // mode, which the umask does not reduce.
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno_of(tmp_shown);
  try {
    write_all(fd, bytes, tmp_shown);
    if (::fchmod(fd, mode) != 0) throw_errno_of(tmp_shown);
    if (sync == Sync::durable && ::fsync(fd) != 0) throw_errno_of(tmp_shown);
  } catch (...) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    throw;
  }
  if (::close(fd) != 0) {
    // Saved because unlinkat may change errno before the exception is built.
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    throw std::system_error(e, std::generic_category(), tmp_shown);
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    throw std::system_error(e, std::generic_category(), shown.string());
  }
}

void write_replacing(const fs::path& path, std::string_view bytes, Sync sync) {
  mode_t mode = new_file_mode();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path.string());
    mode = st.st_mode & 07777;
  }
  // A bare name such as "a.txt" has no parent path, and an empty path cannot be opened.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw_errno_of(parent.string());
  try {
    replace_in_folder(dir, path.filename().string(), bytes, mode, path, sync);
  } catch (...) {
    ::close(dir);
    throw;
  }
  ::close(dir);
}

void write_appending(const fs::path& path, std::string_view bytes) {
  // O_APPEND places each write at the current end of the file, including the rest after a short
  // write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno_of(path.string());
  try {
    write_all(fd, bytes, path.string());
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno_of(path.string());
}

}  // namespace vexo::utils
