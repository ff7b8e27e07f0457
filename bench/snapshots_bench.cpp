// The workspace snapshot store on a workspace of 10,000 files (40 MB, 100 folders), each figure
// beside its floor measured in the same round on the same files:
//  1. take_snapshot on a fresh store, against `git add -A && git commit` in a fresh plain
//     repository of the same work tree (goal: within 1.1x);
//  2. take_snapshot after 10 changed files, against the same two commands (goal: within 1.1x
//     plus 5 ms);
//  3. revert_to the first snapshot (its undo snapshot, the restore of every file and the change
//     list), against `git read-tree <tree> && git checkout-index -a -f` (goal: within 1.2x).
// Run pinned: `TMPDIR=/dev/shm taskset -c 6,7 snapshots_bench` (the folder is made under TMPDIR;
// on a shared disk under load git's object writes alone take tens of seconds).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "loop_bench.h"
#include "vexo/config/settings.h"
#include "vexo/services/process.h"
#include "vexo/snapshots/snapshot_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 4000;
constexpr int kChanged = 10;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string file_text(std::mt19937& rng) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz      \n";
  std::string s(kFileBytes, ' ');
  for (auto& c : s) c = kLetters[rng() % (sizeof kLetters - 1)];
  return s;
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Plain git on the plain repository `git_dir` with the work tree `ws`.
void plain_git(const fs::path& git_dir, const fs::path& ws, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "--git-dir", git_dir.string(), "--work-tree", ws.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = vexo::services::run_command(argv, std::chrono::seconds(120), ws);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), r.output.c_str());
    std::exit(1);
  }
}

std::string plain_tree(const fs::path& git_dir, const fs::path& ws) {
  std::vector<std::string> argv = {"git", "--git-dir", git_dir.string(), "rev-parse", "HEAD^{tree}"};
  auto r = vexo::services::run_command(argv, std::chrono::seconds(30), ws, {true, std::nullopt});
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
  return r.output;
}

double median(std::vector<double> v) { return bench::pct(std::move(v), 0.5); }

// Removes the benchmark's folder however main ends.
struct RemovedAtExit {
  fs::path dir;
  ~RemovedAtExit() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  const fs::path dir = fs::temp_directory_path() / ("snapshots-bench-" + std::to_string(::getpid()));
  const fs::path ws = dir / "workspace";
  const RemovedAtExit removed{dir};
  auto& settings = vexo::config::install_settings(vexo::config::Settings::build(
      vexo::config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir / "data").string()}}, dir / "program"));
  settings.ensure_data_directories();

  std::mt19937 rng(42);
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = ws / ("folder" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) write(folder / ("file" + std::to_string(i) + ".txt"), file_text(rng));
  }
  std::vector<std::string> originals;
  for (int i = 0; i < kChanged; ++i) {
    std::ifstream in(ws / ("folder" + std::to_string(i * 7)) / "file3.txt", std::ios::binary);
    originals.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  const char* rounds_env = std::getenv("SNAPSHOTS_BENCH_ROUNDS");
  const int kRounds = rounds_env ? std::atoi(rounds_env) : 5;
  std::vector<double> ours_first, ours_next, ours_revert, git_first, git_next, git_revert;
  for (int round = 0; round < kRounds; ++round) {
    // The same starting files in every round.
    for (int i = 0; i < kChanged; ++i) write(ws / ("folder" + std::to_string(i * 7)) / "file3.txt", originals[i]);
    const fs::path store = dir / ("store" + std::to_string(round));
    const fs::path plain = dir / ("plain" + std::to_string(round));

    vexo::snapshots::SnapshotManager manager(ws, store);
    bench::run(manager.init_repo());
    plain_git(plain, ws, {"init", "-q"});
    const std::vector<std::string> commit = {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "s"};
    auto add_commit = [&] {
      plain_git(plain, ws, {"add", "-A"});
      plain_git(plain, ws, commit);
    };

    auto t0 = Clock::now();
    const auto first = bench::run(manager.take_snapshot());
    ours_first.push_back(ms_since(t0));
    t0 = Clock::now();
    add_commit();
    git_first.push_back(ms_since(t0));
    if (!first || *first != plain_tree(plain, ws)) {
      std::fprintf(stderr, "the snapshot %s differs from git's tree %s\n", first.value_or("none").c_str(), plain_tree(plain, ws).c_str());
      return 1;
    }

    for (int i = 0; i < kChanged; ++i) {
      write(ws / ("folder" + std::to_string(i * 7)) / "file3.txt", "changed in round " + std::to_string(round) + "\n");
    }
    t0 = Clock::now();
    const auto next = bench::run(manager.take_snapshot());
    ours_next.push_back(ms_since(t0));
    t0 = Clock::now();
    add_commit();
    git_next.push_back(ms_since(t0));
    if (!next) return 1;

    t0 = Clock::now();
    const auto reverted = bench::run(manager.revert_to(*first));
    ours_revert.push_back(ms_since(t0));
    if (!reverted.ok || reverted.changed_files.size() != kChanged) {
      std::fprintf(stderr, "revert failed: %s\n", reverted.error.c_str());
      return 1;
    }
    t0 = Clock::now();
    plain_git(plain, ws, {"read-tree", *first});
    plain_git(plain, ws, {"checkout-index", "-a", "-f"});
    git_revert.push_back(ms_since(t0));
    fs::remove_all(store);
    fs::remove_all(plain);
  }

  const auto line = [](const char* what, const std::vector<double>& ours, const std::vector<double>& peer) {
    const double a = median(ours);
    const double b = median(peer);
    std::printf("%-34s ours %8.1f ms   git %8.1f ms   ratio %.2fx (+%.1f ms)\n", what, a, b, a / b, a - b);
  };
  std::printf("workspace: %d files, %zu MB; median of %d rounds\n", kFolders * kFilesPerFolder,
              kFolders * kFilesPerFolder * kFileBytes / 1'000'000, kRounds);
  line("first snapshot / add+commit", ours_first, git_first);
  line("after 10 changes / add+commit", ours_next, git_next);
  line("revert / read-tree+checkout-index", ours_revert, git_revert);
  return 0;
}
