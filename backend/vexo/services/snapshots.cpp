/*
 * Keeps workspace snapshots in a git repository by running the git program. Folders are taken from
 * the settings at each call and passed to git explicitly, so the current folder does not matter.
 * Preparation runs off the loop in a fixed order: folders, repository, first commit.
 */
#include "vexo/services/snapshots.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/config/settings.h"
#include "vexo/services/process.h"

namespace vexo::snapshots {

namespace fs = std::filesystem;

fs::path SnapshotManager::repo_dir() const {
  return config::settings().DATA_DIR / kSnapshotRepoName;
}

fs::path SnapshotManager::work_tree() const { return config::settings().WORKSPACE_DIR; }

bool SnapshotManager::is_available() const { return services::on_path("git"); }

std::string SnapshotManager::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"git",
                                   "--git-dir=" + repo_dir().string(),
                                   "--work-tree=" + work_tree().string(),
                                   "-c",
                                   "user.name=Vexo",
                                   "-c",
                                   "user.email=vexo@localhost",
                                   "-c",
                                   "commit.gpgsign=false"};
  // The subcommand must follow the global options above. args must not be empty, as its first
  // element names the command in errors.
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = services::run_command(argv, kGitTimeout);
  // Tested first because a timed-out run also has exit code -1 and would be reported as an
  // ordinary failure.
  if (r.timed_out) throw std::runtime_error("git " + args.front() + " timed out");
  if (r.exit_code != 0) {
    throw std::runtime_error("git " + args.front() + " failed (" + std::to_string(r.exit_code) +
                             "): " + r.output);
  }
  return r.output;
}

boost::asio::awaitable<void> SnapshotManager::init_repo() {
  co_await net::offload([this] {
    fs::create_directories(work_tree());
    fs::create_directories(repo_dir());
    // git init writes HEAD, so its presence marks a repository that is already set up.
    if (!fs::exists(repo_dir() / "HEAD")) git({"init", "--quiet"});
    // Bypasses git(), which would throw: a non-zero status here just means that no commit exists
    // yet.
    const auto head = services::run_command(
        {"git", "--git-dir=" + repo_dir().string(), "rev-parse", "--verify", "--quiet", "HEAD"},
        kGitTimeout);
    if (head.exit_code != 0) {
      git({"commit", "--quiet", "--allow-empty", "--no-verify", "-m", "Initial snapshot"});
    }
    return 0;
  });
  spdlog::info("Snapshot manager ready");
}

SnapshotManager& get_snapshot_manager() {
  static SnapshotManager m;
  return m;
}

}  // namespace vexo::snapshots
