// A recursive file watcher on the kernel's inotify interface: every folder below its roots is
// watched (new folders as they appear), and each change reaches the handler on the watcher's
// own thread.
//
// A file is "changed" when it is closed after writing or moved in (a save that renames a
// temporary file over it included), "removed" when it is deleted or moved away. A new folder
// is watched and its files reported as changed; a folder deleted or moved away is reported
// once as a removed folder. Links are never followed. When the kernel's event queue overflows,
// the handler is told to check everything again. At the watch limit (ENOSPC) the watcher says so
// once in the log and keeps the watches it has.
//
// Thread: construct, start and stop from one thread; the handler runs on the watcher thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct inotify_event;

namespace vexo::search {

class InotifyWatcher {
 public:
  enum class Change { Changed, Removed, FolderRemoved, Overflow };
  using Handler = std::function<void(Change, const std::filesystem::path&)>;
  // Whether a folder below a root is watched (the roots themselves always are).
  using FolderFilter = std::function<bool(const std::filesystem::path& folder)>;

  InotifyWatcher(std::vector<std::filesystem::path> roots, Handler handler,
                 FolderFilter enter = {});
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches every folder and starts the thread. Throws std::system_error when inotify cannot
  // be set up at all.
  void start();
  // Ends the thread and waits for it; the handler is not called afterwards.
  void stop();
  std::size_t watch_count() const;

 private:
  void run();
  void add_tree(const std::filesystem::path& folder, bool report_files);
  void drop_tree(const std::filesystem::path& folder);
  void handle(const ::inotify_event& ev);

  std::vector<std::filesystem::path> roots_;
  Handler handler_;
  FolderFilter enter_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;  // the watch maps
  std::map<int, std::filesystem::path> folders_;
  std::map<std::filesystem::path, int> watches_;
  bool limit_reported_ = false;
};

}  // namespace vexo::search
