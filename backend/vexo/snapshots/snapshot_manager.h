// Workspace snapshots: before the assistant changes files, the whole workspace is recorded as
// a git tree in a store of its own (DATA_DIR/.vexo-snapshots, work tree WORKSPACE_DIR), apart
// from every repository inside the workspace. A revert writes a recorded tree back; the state
// just before the last revert is held once, so that the revert can be undone.
//
// The store is hermetic: no user or system git configuration, no hooks, no fsmonitor, and its
// own attributes (byte for byte, whatever the workspace's .gitattributes say) and excludes
// (dependency and cache folders at any depth). No commit or reference is made: a tree hash is
// a snapshot's only handle.
// Thread: the loop thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "vexo/apps/git.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::snapshots {

inline constexpr const char* kSnapshotRepoName = ".vexo-snapshots";
inline constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::chrono::seconds kAddTimeout{15};
inline constexpr std::chrono::seconds kWriteTreeTimeout{10};
inline constexpr std::chrono::seconds kGitTimeout{30};
inline constexpr std::chrono::seconds kGcTimeout{60};
// Pruning runs at most this often, after a snapshot.
inline constexpr std::chrono::hours kCleanupInterval{24};

// Folders kept out of every snapshot at any depth, besides the workspace's own .gitignore rules.
inline constexpr std::string_view kExcludedFolders[] = {"node_modules", ".next",  ".venv", "venv",
                                                        "__pycache__",  ".cache", ".turbo", ".tox"};

// A tree hash as the store names one: 4 to 64 hexadecimal digits.
bool is_tree_hash(std::string_view text);

// The outcome of a revert or an unrevert.
struct RestoreResult {
  bool ok = false;
  std::vector<std::string> changed_files;  // paths relative to the workspace
  std::string error;                       // when not ok
};

// A test's hand in the store's git runs: called with the command's own arguments before each
// run (they may be changed); an answer replaces the run.
using GitHook = std::function<std::optional<apps::GitResult>(std::vector<std::string>& args)>;

class SnapshotManager {
 public:
  SnapshotManager(std::filesystem::path work_tree, std::filesystem::path git_dir);
  SnapshotManager(const SnapshotManager&) = delete;
  SnapshotManager& operator=(const SnapshotManager&) = delete;

  const std::filesystem::path& work_tree() const { return work_tree_; }
  const std::filesystem::path& git_dir() const { return git_dir_; }

  // An executable named git is on the children's search path.
  bool is_available() const;
  // Creates both folders, the store when it has none, and writes its configuration,
  // attributes and excludes. Once per manager.
  net::awaitable<void> init_repo();
  // Stages the whole work tree and writes its tree: the hash, or nothing on any failure
  // (logged as a warning). Never throws but for cancellation.
  net::awaitable<std::optional<std::string>> take_snapshot();
  // Records the current state as the undo snapshot and writes `tree_hash` back, under one hold
  // of the lock. Only files of the recorded tree are written; nothing is deleted. When the
  // current state cannot be recorded nothing is restored; a failed restore puts the undo
  // snapshot back.
  net::awaitable<RestoreResult> revert_to(std::string tree_hash);
  // Writes the undo snapshot back: nothing when none is held. The undo snapshot is dropped
  // after a success and kept for another try after a failure.
  net::awaitable<std::optional<RestoreResult>> unrevert();
  bool has_unrevert() const { return last_snapshot_.has_value(); }
  // `gc --prune=7.days`; a failure is logged at debug level.
  net::awaitable<void> cleanup();

  // A pruning started after a snapshot still runs.
  bool cleaning_up() const { return cleanup_running_; }

  GitHook& test_hook() { return hook_; }

 private:
  net::awaitable<apps::GitResult> git(std::vector<std::string> args, std::chrono::milliseconds timeout);
  net::awaitable<std::optional<std::string>> snapshot_locked();
  net::awaitable<std::optional<std::string>> checkout_locked(const std::string& tree);
  void remove_stale_index_lock();
  void schedule_cleanup();

  std::filesystem::path work_tree_;
  std::filesystem::path git_dir_;
  utils::AsyncMutex lock_;
  std::optional<std::string> last_snapshot_;  // the undo snapshot
  std::string reverted_tree_;                 // the tree the last revert wrote
  bool initialized_ = false;
  int runs_alive_ = 0;
  bool cleanup_running_ = false;
  GitHook hook_;
};

// The process-wide manager (work tree WORKSPACE_DIR, store DATA_DIR/.vexo-snapshots), made on
// first use.
SnapshotManager& get_snapshot_manager();
// Drops the process-wide manager, so that the next use makes one from the current settings
// (tests).
void reset_snapshot_manager();

}  // namespace vexo::snapshots
