// The workspace snapshot manager as the start-up sequence uses it: a git repository kept in
// DATA_DIR/.vexo-snapshots whose work tree is WORKSPACE_DIR.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vexo::snapshots {

inline constexpr const char* kSnapshotRepoName = ".vexo-snapshots";
inline constexpr std::chrono::seconds kGitTimeout{30};

class SnapshotManager {
 public:
  std::filesystem::path repo_dir() const;   // DATA_DIR/.vexo-snapshots
  std::filesystem::path work_tree() const;  // WORKSPACE_DIR
  // git is on PATH.
  bool is_available() const;
  // Creates both folders, initialises the repository when needed and makes a first empty
  // snapshot when there is none; logs "Snapshot manager ready". Idempotent. Throws with git's
  // output when a git command fails.
  boost::asio::awaitable<void> init_repo();
  // `git --git-dir=<repo> --work-tree=<tree> <args…>` with a fixed identity; throws on a
  // failure or time-out. Blocking.
  std::string git(const std::vector<std::string>& args) const;
};

// Thread: the loop thread only (its git runs go through offload).
SnapshotManager& get_snapshot_manager();

}  // namespace vexo::snapshots
