/*
 * Turns the kernel's per-folder inotify events into changes for a whole tree. start() sets a watch
 * on each folder it enters and then starts a thread that sleeps in poll, reads events in batches
 * and passes them to handle(). That finds the folder by its watch number, calls the handler, and
 * adds or drops subtrees as folders come and go. Two maps, from number to path and back, must
 * change together under the mutex. stop() wakes the thread through an eventfd.
 */
#include "vexo/search/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vexo::search {

namespace fs = std::filesystem;

namespace {

// A file is reported when it is closed after writing, not at each write; IN_CREATE is asked for
// because of new folders, and handle() ignores it for files. IN_ONLYDIR makes the add fail if the
// path is no longer a folder.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_CREATE | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// Compares whole path parts, so /a/bc is not below /a/b, as a plain text prefix would have it. A
// folder counts as below itself.
bool below(const fs::path& p, const fs::path& folder) {
  auto a = p.begin();
  for (auto b = folder.begin(); b != folder.end(); ++b, ++a) {
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

InotifyWatcher::InotifyWatcher(std::vector<fs::path> roots, Handler handler, FolderFilter enter)
    : roots_(std::move(roots)), handler_(std::move(handler)), enter_(std::move(enter)) {}

InotifyWatcher::~InotifyWatcher() { stop(); }

void InotifyWatcher::start() {
  if (thread_.joinable()) return;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(e, std::generic_category(), "eventfd");
  }
  // Runs on the caller's thread, before the watcher thread exists. With false, files already there
  // are not reported.
  for (const auto& root : roots_) add_tree(root, false);
  thread_ = std::thread([this] { run(); });
}

void InotifyWatcher::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // poll waits without a time limit, so this write is what wakes the thread. The descriptors are
    // closed after the join, since the thread uses them until then.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fd_ = wake_fd_ = -1;
}

std::size_t InotifyWatcher::watch_count() const {
  std::lock_guard lock(mutex_);
  return folders_.size();
}

// Watches `folder` and every folder below it (depth first, with an explicit stack). With
// `report_files`, the files found are reported as changed: they may have been written before
// their folder was watched.
void InotifyWatcher::add_tree(const fs::path& folder, bool report_files) {
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    const int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        if (!limit_reported_) {
          spdlog::warn("File watcher: the system's limit of watched folders is reached; {} "
                       "and the folders after it are not watched",
                       dir.string());
          limit_reported_ = true;
        }
        return;
      }
      continue;  // gone meanwhile, or not readable
    }
    {
      std::lock_guard lock(mutex_);
      folders_[wd] = dir;
      watches_[dir] = wd;
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto st = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      if (fs::is_directory(st)) {
        // A folder turned away is not pushed, so nothing below it is visited either. Links are not
        // followed: symlink_status reports the link itself, which is no directory.
        if (!enter_ || enter_(it->path())) stack.push_back(it->path());
      } else if (report_files && fs::is_regular_file(st)) {
        handler_(Change::Changed, it->path());
      }
    }
  }
}

void InotifyWatcher::drop_tree(const fs::path& folder) {
  std::vector<int> gone;
  {
    std::lock_guard lock(mutex_);
    // Paths sort part by part, so a folder and all below it stand side by side in the map: /a/b,
    // /a/b/c, then /a/b-x, where the loop ends.
    for (auto it = watches_.lower_bound(folder); it != watches_.end() && below(it->first, folder);) {
      gone.push_back(it->second);
      folders_.erase(it->second);
      it = watches_.erase(it);
    }
  }
  // The kernel answers a removal with IN_IGNORED. Its number has left folders_ by then, so
  // handle() passes over it.
  for (int wd : gone) inotify_rm_watch(fd_, wd);
}

void InotifyWatcher::handle(const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    handler_(Change::Overflow, {});
    return;
  }
  fs::path dir;
  {
    // Held for the lookup alone: add_tree and drop_tree lock the same mutex, which is not
    // recursive, and would hang if it were still held.
    std::lock_guard lock(mutex_);
    const auto it = folders_.find(ev.wd);
    if (it == folders_.end()) return;
    dir = it->second;
    if (ev.mask & IN_IGNORED) {
      // The folder itself went (deleted, or its file system unmounted).
      watches_.erase(dir);
      folders_.erase(it);
      return;
    }
  }
  // Without a name the event is about the watched folder itself, not an entry in it.
  if (ev.len == 0) return;
  const fs::path path = dir / ev.name;
  if (ev.mask & IN_ISDIR) {
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      if (!enter_ || enter_(path)) add_tree(path, true);
    } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      drop_tree(path);
      handler_(Change::FolderRemoved, path);
    }
    return;
  }
  if (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
    handler_(Change::Changed, path);
  } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
    handler_(Change::Removed, path);
  }
}

void InotifyWatcher::run() {
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      spdlog::warn("File watcher stopped: {}", std::strerror(errno));
      return;
    }
    // Checked before reading, so a stop does not wait for events still in the queue.
    if (fds[1].revents) return;
    for (;;) {
      // The descriptor does not block: once the queue is empty, read returns -1 and the loop goes
      // back to poll.
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        try {
          handle(*ev);
        } catch (const std::exception& e) {
          spdlog::debug("File watcher: event not handled: {}", e.what());
        }
        // Events vary in length: a fixed header, then `len` bytes of padded name. With a 16-byte
        // header and len 16, the next one starts 32 bytes on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
}

}  // namespace vexo::search
