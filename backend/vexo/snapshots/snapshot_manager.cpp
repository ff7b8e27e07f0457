/*
 * Records a workspace as git tree objects through the git command line and writes such trees back
 * over it. Each command goes through git(), which adds the store's own options and environment and
 * turns a failed launch into a failed result. Snapshot, revert and unrevert share one index, so
 * each holds lock_ for its whole run, and the methods ending in _locked count on the caller
 * holding it. init_repo() has to come first, since a snapshot sets the store up again only when it
 * was ready before and its HEAD has vanished. A successful snapshot may also start a background
 * prune, which runs without the lock.
 */
#include "vexo/snapshots/snapshot_manager.h"

#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/config/settings.h"
#include "vexo/services/process.h"

namespace vexo::snapshots {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

namespace {

// When the store last pruned: seconds since the epoch, one line.
constexpr const char* kCleanupMark = "vexo-last-cleanup";

// Asio reports a cancelled operation as this error code. The cast gives null for other exception
// types, which then count as ordinary failures.
bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

// Counts in the constructor and destructor, so a run that ends by an exception is subtracted too.
// A copy would subtract twice, hence the deleted copies.
struct RunCount {
  explicit RunCount(int& n) : n_(n) { ++n_; }
  ~RunCount() { --n_; }
  RunCount(const RunCount&) = delete;
  RunCount& operator=(const RunCount&) = delete;
  int& n_;
};

struct Change {
  char status = 0;  // A, M or T
  std::string path;
};

// The entries of `diff-tree -z --name-status`: a status, NUL, a path, NUL, …
std::vector<Change> parse_changes(const std::string& out) {
  // For "A", NUL, "a.txt", NUL, the status ends at 1 and the path at 7, so the next entry starts
  // at 8. Splitting on NUL keeps paths with spaces or line breaks whole.
  std::vector<Change> changes;
  std::size_t at = 0;
  while (at < out.size()) {
    const auto status_end = out.find('\0', at);
    if (status_end == std::string::npos) break;
    const auto path_end = out.find('\0', status_end + 1);
    // A last path without its closing NUL runs to the end of the output, and the loop then stops.
    std::string path = out.substr(status_end + 1, path_end == std::string::npos ? std::string::npos
                                                                              : path_end - status_end - 1);
    if (status_end > at && !path.empty()) changes.push_back({out[at], std::move(path)});
    if (path_end == std::string::npos) break;
    at = path_end + 1;
  }
  return changes;
}

std::vector<std::string> paths_of(const std::vector<Change>& changes) {
  std::vector<std::string> paths;
  paths.reserve(changes.size());
  for (const auto& c : changes) paths.push_back(c.path);
  return paths;
}

// `rel` under `root` with no symbolic link among its folders below `root`.
bool reached_without_links(const fs::path& root, const std::string& rel) {
  fs::path at = root;
  const fs::path relative(rel);
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    // The last component is left unchecked: for "a/b/c.txt" only "a" and "a/b" are looked at.
    // Removing a path that is itself a link removes the link, not its target.
    if (std::next(it) == relative.end()) break;
    at /= *it;
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is no directory here and gives
    // false, as does a missing folder.
    const auto st = fs::symlink_status(at, ec);
    if (ec || !fs::is_directory(st)) return false;
  }
  return true;
}

// A missing or unreadable number gives nothing, which schedule_cleanup() takes as pruning being
// due.
std::optional<long long> read_mark(const fs::path& file) {
  std::ifstream in(file);
  long long seconds = 0;
  if (in >> seconds) return seconds;
  return std::nullopt;
}

void write_mark(const fs::path& file) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(net::system_now().time_since_epoch());
  std::ofstream(file, std::ios::trunc) << now.count() << "\n";
}

}  // namespace

bool is_tree_hash(std::string_view text) {
  // Git takes no abbreviation under 4 digits, and a SHA-256 name has 64. Text of hex digits alone
  // cannot start with a dash, so git will not read it as an option.
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

SnapshotManager::SnapshotManager(fs::path work_tree, fs::path git_dir)
    : work_tree_(std::move(work_tree)), git_dir_(std::move(git_dir)) {}

bool SnapshotManager::is_available() const { return services::on_path("git"); }

net::awaitable<apps::GitResult> SnapshotManager::git(std::vector<std::string> args,
                                                     std::chrono::milliseconds timeout) {
  // An answer from the hook skips everything below, the lock file check included. Without an
  // answer the run goes on with the arguments as the hook left them.
  if (hook_) {
    if (auto replaced = hook_(args)) co_return *replaced;
  }
  // Must come before this run is counted, or the count would never be zero here. The count is
  // needed because a prune runs git without holding lock_.
  if (runs_alive_ == 0) remove_stale_index_lock();
  // Git accepts these options only ahead of the subcommand, so the caller's arguments are appended
  // after them. Values given by -c win over the store's config file.
  std::vector<std::string> full = {"--git-dir",
                                   git_dir_.string(),
                                   "--work-tree",
                                   work_tree_.string(),
                                   "-c",
                                   "core.hooksPath=/dev/null",
                                   "-c",
                                   "core.fsmonitor=false"};
  for (auto& a : args) full.push_back(std::move(a));
  apps::GitRun run;
  run.scoped = false;
  run.timeout = timeout;
  // git allocates and frees a compressor per file; without a heap that stays grown, each file
  // costs the kernel two heap resizes, which on a loaded machine made a first snapshot of
  // 10,000 files take 45 s instead of 2.
  run.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=67108864:glibc.malloc.top_pad=16777216"}};
  RunCount counted(runs_alive_);
  apps::GitResult result;
  try {
    result = co_await apps::run_git(work_tree_, std::move(full), std::move(run));
    // The runner names the first argument, which is the store's own option here.
    if (result.code == 1 && result.out.empty() && result.err.starts_with("git --git-dir timed out")) {
      result.err = "git command timed out";
    }
  } catch (const std::system_error& e) {
    // git missing, or the work tree gone
    result.code = 1;
    result.err = e.what();
  }
  co_return result;
}

void SnapshotManager::remove_stale_index_lock() {
  // None of the store's runs is alive, so a lock file is what a killed run left.
  const fs::path lock_file = git_dir_ / "index.lock";
  std::error_code ec;
  // Git refuses to change the index while this file exists, so a leftover would make each later
  // add and read-tree fail. symlink_status also finds a dangling link.
  if (fs::exists(fs::symlink_status(lock_file, ec)) && fs::remove(lock_file, ec)) {
    spdlog::warn("Removed a stale index.lock from the snapshot store");
  }
}

net::awaitable<void> SnapshotManager::init_repo() {
  // Takes no lock itself, because snapshot_locked() calls it with lock_ held. The flag is set only
  // at the end, so a call that failed midway is repeated from the start.
  if (initialized_) co_return;
  co_await net::offload([this] {
    fs::create_directories(work_tree_);
    fs::create_directories(git_dir_);
    return 0;
  });
  Args probe_args{"rev-parse", "--git-dir"};
  // Fails when the folder holds no repository, and only then is one created; an existing store
  // keeps its objects.
  const apps::GitResult probe = co_await git(std::move(probe_args), kGitTimeout);
  if (!probe.ok()) {
    Args init_args{"init", "--quiet"};
    const apps::GitResult created = co_await git(std::move(init_args), kGitTimeout);
    if (!created.ok()) throw std::runtime_error("git init failed: " + created.err_or_out());
    spdlog::info("Snapshot repo initialized at {}", git_dir_.string());
  }
  // Line endings stay unconverted, loose objects use the fastest compression, and git starts no gc
  // of its own, which leaves pruning to cleanup(). Written for an existing store too.
  const std::pair<const char*, const char*> config[] = {{"core.autocrlf", "false"},
                                                        {"core.untrackedCache", "true"},
                                                        {"core.looseCompression", "1"},
                                                        {"gc.auto", "0"}};
  for (const auto& [key, value] : config) {
    Args config_args{"config", key, value};
    const apps::GitResult set = co_await git(std::move(config_args), kGitTimeout);
    if (!set.ok()) throw std::runtime_error(std::string("git config ") + key + " failed: " + set.err_or_out());
  }
  co_await net::offload([this] {
    fs::create_directories(git_dir_ / "info");
    // The store's attributes come before every .gitattributes of the workspace: files are
    // stored and written back byte for byte.
    std::ofstream(git_dir_ / "info" / "attributes", std::ios::trunc)
        << "* -text -filter -ident -working-tree-encoding\n";
    std::ofstream exclude(git_dir_ / "info" / "exclude", std::ios::trunc);
    // A pattern whose only slash is the last one matches folders at any depth: "venv/" covers
    // "venv" and "tools/venv", but not a file named venv.
    for (std::string_view folder : kExcludedFolders) exclude << folder << "/\n";
    // A new store gets its first prune a full interval later. An existing mark is kept, so
    // restarts do not put pruning off.
    if (!fs::exists(git_dir_ / kCleanupMark)) write_mark(git_dir_ / kCleanupMark);
    return 0;
  });
  initialized_ = true;
  spdlog::info("Snapshot manager ready");
}

net::awaitable<std::optional<std::string>> SnapshotManager::snapshot_locked() {
  if (initialized_ && !fs::exists(git_dir_ / "HEAD")) {
    // The store was deleted (a data reset): it starts again, and the undo snapshot is gone.
    initialized_ = false;
    last_snapshot_.reset();
    co_await init_repo();
  }
  // -A stages deletions as well, so the index matches the work tree apart from ignored files.
  // write-tree then stores that index, and an unchanged workspace gives the same hash again.
  Args add_args{"add", "-A"};
  const apps::GitResult add = co_await git(std::move(add_args), kAddTimeout);
  if (!add.ok()) {
    spdlog::warn("Snapshot git add failed: {}", add.err_or_out());
    co_return std::nullopt;
  }
  Args tree_args{"write-tree"};
  const apps::GitResult tree = co_await git(std::move(tree_args), kWriteTreeTimeout);
  // Empty output counts as a failure, so callers never receive an empty hash.
  if (!tree.ok() || tree.out.empty()) {
    spdlog::warn("Snapshot write-tree failed: {}", tree.err_or_out());
    co_return std::nullopt;
  }
  co_return tree.out;
}

net::awaitable<std::optional<std::string>> SnapshotManager::take_snapshot() {
  std::optional<std::string> hash;
  {
    auto guard = co_await utils::scoped_lock(lock_);
    try {
      hash = co_await snapshot_locked();
    } catch (const std::exception& e) {
      // A cancellation has to reach the caller so that the coroutine ends; other errors become an
      // empty result.
      if (is_cancellation(e)) throw;
      spdlog::warn("Snapshot failed: {}", e.what());
    }
  }
  // Runs after the block above has released the lock, and only when a snapshot was made.
  if (hash) schedule_cleanup();
  co_return hash;
}

// Writes `tree` into the work tree (the index becomes it); the failing git's error, or nothing.
net::awaitable<std::optional<std::string>> SnapshotManager::checkout_locked(const std::string& tree) {
  // read-tree replaces only the index. checkout-index then writes each of its entries over the
  // files on disk and leaves files outside the index alone.
  Args read_args{"read-tree", tree};
  const apps::GitResult read = co_await git(std::move(read_args), kGitTimeout);
  if (!read.ok()) co_return "read-tree: " + read.err_or_out();
  Args checkout_args{"checkout-index", "-a", "-f"};
  const apps::GitResult written = co_await git(std::move(checkout_args), kGitTimeout);
  if (!written.ok()) co_return "checkout-index: " + written.err_or_out();
  co_return std::nullopt;
}

net::awaitable<RestoreResult> SnapshotManager::revert_to(std::string tree_hash) {
  RestoreResult out;
  if (!is_tree_hash(tree_hash)) {
    out.error = "No snapshot for this message";
    co_return out;
  }
  auto guard = co_await utils::scoped_lock(lock_);
  // The undo snapshot and the restore under one hold: no write falls between them.
  const std::optional<std::string> undo = co_await snapshot_locked();
  if (!undo) {
    out.error = "Revert failed: the current state could not be recorded";
    co_return out;
  }
  // unrevert() needs this pair: it restores the first and lists changes by comparing it with the
  // second.
  last_snapshot_ = undo;
  reverted_tree_ = tree_hash;

  Args read_args{"read-tree", tree_hash};
  const apps::GitResult read = co_await git(std::move(read_args), kGitTimeout);
  // Until checkout-index runs, only the index has changed, so reading the undo tree back into it
  // is the whole rollback for the two early failures.
  Args back_args{"read-tree", *undo};
  if (!read.ok()) {
    spdlog::error("Revert read-tree failed: {}", read.err_or_out());
    co_await git(std::move(back_args), kGitTimeout);
    out.error = "Revert failed: " + read.err_or_out();
    co_return out;
  }
  // Runs from the current state to the target. If the current tree has a.txt and b.txt, and the
  // target a different a.txt and c.txt, this gives M a.txt and A c.txt; the filter drops the
  // deletion of b.txt, which stays on disk. With renames off, a moved file is listed as added.
  Args diff_args{"diff-tree", "-r", "-z", "--name-status", "--no-renames", "--diff-filter=AMT", *undo, tree_hash};
  const apps::GitResult diff = co_await git(std::move(diff_args), kGitTimeout);
  if (!diff.ok()) {
    co_await git(std::move(back_args), kGitTimeout);
    out.error = "Revert failed: " + diff.err_or_out();
    co_return out;
  }
  const std::vector<Change> changes = parse_changes(diff.out);
  // Paths the restore creates: removed again should it fail halfway.
  std::vector<std::string> created;
  for (const auto& c : changes) {
    std::error_code ec;
    // Has to be checked before the checkout writes them. A path absent from the undo tree can
    // still be on disk as an ignored file, and such a file must not be removed on failure.
    if (c.status == 'A' && !fs::exists(fs::symlink_status(work_tree_ / c.path, ec))) created.push_back(c.path);
  }
  Args checkout_args{"checkout-index", "-a", "-f"};
  const apps::GitResult written = co_await git(std::move(checkout_args), kGitTimeout);
  if (!written.ok()) {
    spdlog::error("Revert checkout-index failed: {}", written.err_or_out());
    // This rewrites the old files but deletes none, so the files the restore added are removed
    // separately below.
    const std::optional<std::string> back = co_await checkout_locked(*undo);
    if (back) spdlog::error("Revert could not put the previous state back: {}", *back);
    for (const auto& path : created) {
      // With a link among its folders, the path could lead outside the work tree, so it is left
      // alone.
      if (!reached_without_links(work_tree_, path)) continue;
      std::error_code ec;
      fs::remove(work_tree_ / path, ec);
    }
    out.error = "Revert failed: " + written.err_or_out();
    co_return out;
  }
  out.ok = true;
  out.changed_files = paths_of(changes);
  co_return out;
}

net::awaitable<std::optional<RestoreResult>> SnapshotManager::unrevert() {
  // Answers without waiting for the lock when there is nothing to undo.
  if (!last_snapshot_) co_return std::nullopt;
  auto guard = co_await utils::scoped_lock(lock_);
  if (!last_snapshot_) co_return std::nullopt;  // another unrevert came first
  const std::string undo = *last_snapshot_;
  RestoreResult out;
  Args read_args{"read-tree", undo};
  const apps::GitResult read = co_await git(std::move(read_args), kGitTimeout);
  if (!read.ok()) {
    spdlog::error("Unrevert read-tree failed: {}", read.err_or_out());
    out.error = "Unrevert failed: " + read.err_or_out();
    co_return out;
  }
  // The reverse of the revert's comparison, between two recorded trees and not the disk. In the
  // example there it gives M a.txt and A b.txt, while c.txt stays on disk unlisted.
  Args diff_args{"diff-tree", "-r", "-z", "--name-status", "--no-renames", "--diff-filter=AMT", reverted_tree_, undo};
  const apps::GitResult diff = co_await git(std::move(diff_args), kGitTimeout);
  Args checkout_args{"checkout-index", "-a", "-f"};
  const apps::GitResult written = co_await git(std::move(checkout_args), kGitTimeout);
  if (!written.ok()) {
    spdlog::error("Unrevert checkout-index failed: {}", written.err_or_out());
    out.error = "Unrevert failed: " + written.err_or_out();
    co_return out;
  }
  // Dropped only once the files are written; the earlier returns keep it.
  last_snapshot_.reset();
  out.ok = true;
  // The list is only a report: if the comparison failed, the restore still counts and the list
  // stays empty.
  if (diff.ok()) out.changed_files = paths_of(parse_changes(diff.out));
  co_return out;
}

net::awaitable<void> SnapshotManager::cleanup() {
  // No reference points to a snapshot, so gc sees its objects as unreachable and may delete them
  // once they are older than seven days. A revert to such a hash then fails at read-tree.
  Args gc_args{"gc", "--quiet", "--prune=7.days"};
  const apps::GitResult gc = co_await git(std::move(gc_args), kGcTimeout);
  if (!gc.ok()) spdlog::debug("Snapshot gc failed: {}", gc.err_or_out());
  co_await net::offload([this] {
    // Written after a failed gc too, so the next try waits for the interval instead of following
    // the next snapshot.
    write_mark(git_dir_ / kCleanupMark);
    return 0;
  });
}

void SnapshotManager::schedule_cleanup() {
  if (cleanup_running_) return;
  const auto last = read_mark(git_dir_ / kCleanupMark);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(net::system_now().time_since_epoch());
  // The interval is 86400 seconds: with a mark of 20000 and a time of 100000, 80000 have passed
  // and nothing starts. At exactly 86400 it does.
  if (last && now.count() - *last < std::chrono::duration_cast<std::chrono::seconds>(kCleanupInterval).count())
    return;
  // Set before the task starts, with no suspension since the check, so a second snapshot cannot
  // start another prune.
  cleanup_running_ = true;
  // The manager is passed as a parameter because the coroutine keeps its parameters, while a
  // capture would die with the temporary lambda at the end of this statement.
  start_background_task("snapshot cleanup", [](SnapshotManager* self) -> net::awaitable<void> {
    try {
      co_await self->cleanup();
    } catch (...) {
      // Cleared on failure as well, or no later prune would start in this manager.
      self->cleanup_running_ = false;
      throw;
    }
    self->cleanup_running_ = false;
  }(this));
}

namespace {
std::unique_ptr<SnapshotManager>& manager_slot() {
  static std::unique_ptr<SnapshotManager> m;
  return m;
}
}  // namespace

SnapshotManager& get_snapshot_manager() {
  auto& m = manager_slot();
  if (!m) {
    const auto& s = config::settings();
    // The settings are read only here, so later changes to the folders take effect only after a
    // reset.
    m = std::make_unique<SnapshotManager>(s.WORKSPACE_DIR, s.DATA_DIR / kSnapshotRepoName);
  }
  return *m;
}

// References handed out earlier dangle after this, and a running prune holds a bare pointer to the
// manager, so cleaning_up() must be false first.
void reset_snapshot_manager() { manager_slot().reset(); }

}  // namespace vexo::snapshots
