// The document index over a made-up home of 100,000 text files (about 400 MB, words drawn at
// random, one file in 1,000 holding "Annual Reports"), all in the same run:
//   - the first scan with the throttle off, in files a second, beside Python's sqlite3 loading
//     the same texts into an identical FTS5 table in one transaction;
//   - a rescan with nothing changed, beside `find -type f -printf '%T@'` over the tree;
//   - GET /api/documents/fts for 50 two-word queries (one-letter words among them), beside
//     `rg -i -l` for the same words, warm;
//   - GET /api/documents/search over a plocate database of the tree, beside bare
//     `plocate -d <db> -i -l 500 --` (its process start included);
//   - from a file's close to its row being searchable while the watcher runs.
// The routes run in process (the application's handler, no socket). The tree is made under the
// temporary folder (HALVO_BENCH_DIR to choose another) and removed afterwards; a quick run
// makes fewer folders (HALVO_INDEX_BENCH_FOLDERS, 500 files each); HALVO_INDEX_BENCH_KEEP
// keeps the folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "loop_bench.h"
#include "net/app.h"
#include "net/runtime.h"
#include "process/spawn.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/database/fts.h"
#include "vexo/routers/routers.h"
#include "vexo/search/indexer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// HALVO_INDEX_BENCH_FOLDERS makes a smaller tree for a quick run (500 files a folder).
int folder_count = 200;
constexpr int kFilesPerFolder = 500;
constexpr std::size_t kFileBytes = 4000;
constexpr int kNeedleEvery = 1000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs `task` until it ends (the watcher and the indexer's task may keep the loop busy).
template <class T>
T run(net::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(net::io(), std::move(task), boost::asio::use_future);
  net::io().restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) net::io().run_one();
  return fut.get();
}

std::vector<std::string> vocabulary() {
  std::mt19937 rng(11);
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    const int len = 3 + static_cast<int>(rng() % 7);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + rng() % 26);
    words.push_back(w);
  }
  return words;
}

std::uint64_t make_tree(const fs::path& root, const std::vector<std::string>& words) {
  std::mt19937 rng(7);
  std::uint64_t total = 0;
  int n = 0;
  for (int d = 0; d < folder_count; ++d) {
    const fs::path folder = root / ("folder" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f, ++n) {
      std::string text;
      if (n % kNeedleEvery == 0) text += "Annual Reports of the year\n";
      while (text.size() < kFileBytes) text += words[rng() % words.size()] + (rng() % 12 ? " " : "\n");
      std::ofstream(folder / ("note" + std::to_string(f) + ".txt"), std::ios::binary) << text;
      total += text.size();
    }
  }
  return total;
}

// Runs a peer to its end; its standard output. A peer that cannot start, or that fails (exit
// code above 1: rg and plocate say 1 when nothing matched), ends the benchmark, so that no
// figure is printed against a peer that did not run.
std::string run_program(std::vector<std::string> argv) {
  halvo::process::Spec spec;
  spec.argv = std::move(argv);
  spec.env = vexo::config::child_environment();
  spec.err = halvo::process::Stream::null();
  const std::string name = spec.argv.front();
  try {
    auto out = halvo::process::run_captured(std::move(spec), std::chrono::minutes(10));
    if (out.exit_code == 0 || out.exit_code == 1) return std::move(out.output);
    std::printf("peer %s failed (exit code %d)\n", name.c_str(), out.exit_code);
  } catch (const std::exception& e) {
    std::printf("peer %s did not start: %s\n", name.c_str(), e.what());
  }
  std::exit(1);
}

struct Spread {
  double median = 0, p99 = 0;
};
Spread spread(const std::vector<double>& v) { return {bench::pct(v, 0.5), bench::pct(v, 0.99)}; }

int get(const net::App& app, const std::string& target) {
  net::Request req;
  req.method = "GET";
  net::parse_target(target, req);
  return run(app.handle(req)).status;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  spdlog::set_level(spdlog::level::warn);
  const char* base = std::getenv("HALVO_BENCH_DIR");
  const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                       ("index-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  auto& s = vexo::config::install_settings(vexo::config::Settings::build(
      vexo::config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir / "data").string()}},
      dir / "program"));
  s.ensure_data_directories();
  vexo::database::init_fts_tables(s.DATA_DIR);
  if (const char* folders_env = std::getenv("HALVO_INDEX_BENCH_FOLDERS")) folder_count = std::max(1, std::atoi(folders_env));
  auto& timings = vexo::search::indexer_timings();
  timings.index_rate = 0;
  int status = 0;

  const auto words = vocabulary();
  const fs::path tree = s.DOCUMENTS_DIR / "home";
  auto t0 = Clock::now();
  const auto bytes = make_tree(tree, words);
  std::printf("tree: %d files, %.0f MB, made in %.0f ms\n", folder_count * kFilesPerFolder,
              static_cast<double>(bytes) / 1e6, ms_since(t0));

  // ---- First scan, and its peer ----
  t0 = Clock::now();
  const int indexed = run(vexo::search::initial_scan());
  const double scan_ms = ms_since(t0);
  const double ours = indexed / (scan_ms / 1000);
  const std::string peer = run_program({"python3", std::string(HALVO_BENCH_REFERENCE_DIR) + "/fts_reference.py",
                                        tree.string(), (dir / "reference.db").string()});
  if (peer.empty()) {
    std::printf("first scan: the python sqlite3 peer printed nothing\n");
    return 1;
  }
  const double theirs = std::stod(peer);
  std::printf("first scan: %d files in %.1f s, %.0f files/s; python sqlite3 %.0f files/s; ratio %.2f (goal >= 0.67)\n",
              indexed, scan_ms / 1000, ours, theirs, ours / theirs);
  if (indexed != folder_count * kFilesPerFolder) status = 1;

  // ---- Rescan with nothing changed ----
  t0 = Clock::now();
  const int again = run(vexo::search::initial_scan());
  const double rescan_ms = ms_since(t0);
  t0 = Clock::now();
  run_program({"find", tree.string(), "-type", "f", "-printf", "%T@\n"});
  const double find_ms = ms_since(t0);
  std::printf("rescan: %d indexed in %.0f ms; find %.0f ms; ratio %.2f (goal <= 3)\n", again,
              rescan_ms, find_ms, rescan_ms / find_ms);

  // ---- The full-text route ----
  net::App app;
  app.include(vexo::routers::documents_router());
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, std::string>> queries;
  for (int i = 0; i < 50; ++i) {
    std::string a = words[rng() % words.size()], b = words[rng() % words.size()];
    if (i % 5 == 0) a = a.substr(0, 1);  // one-letter words too
    if (i % 7 == 0) b = b.substr(0, 3);
    queries.emplace_back(a, b);
  }
  for (const auto& [a, b] : queries) get(app, "/api/documents/fts?q=" + a + "%20" + b);  // warm
  std::vector<double> fts_ms, rg_ms;
  for (const auto& [a, b] : queries) {
    t0 = Clock::now();
    if (get(app, "/api/documents/fts?q=" + a + "%20" + b) != 200) status = 1;
    fts_ms.push_back(ms_since(t0));
  }
  for (int i = 0; i < 5; ++i) {
    const auto& [a, b] = queries[i];
    t0 = Clock::now();
    run_program({"rg", "-i", "-l", "-e", a, "-e", b, tree.string()});
    rg_ms.push_back(ms_since(t0));
  }
  const auto f = spread(fts_ms);
  const auto r = spread(rg_ms);
  std::printf("fts route: median %.2f ms, p99 %.2f ms; rg -i -l median %.0f ms; %.0fx faster (goal >= 50x, p99 < 20 ms)\n",
              f.median, f.p99, r.median, r.median / f.median);

  // ---- The file-search route over plocate ----
  const fs::path db = dir / "files.db";
  run_program({"updatedb", "--output", db.string(), "--database-root", tree.string(),
               "--require-visibility", "no"});
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "locate") << "#!/bin/sh\nexec plocate -d '" << db.string() << "' \"$@\"\n";
  fs::permissions(bin / "locate", fs::perms::owner_all);
  vexo::config::set_child_variable(
      "PATH", bin.string() + ":" + vexo::config::child_environment().get("PATH").value_or("/usr/bin:/bin"));
  s.FILESYSTEM_MODE = "full";  // the file search runs in full mode only
  std::vector<double> search_ms, plocate_ms;
  for (int i = 0; i < 20; ++i) {
    const std::string q = "note" + std::to_string(i);
    t0 = Clock::now();
    if (get(app, "/api/documents/search?q=" + q) != 200) status = 1;
    search_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    run_program({"plocate", "-d", db.string(), "-i", "-l", "500", "--", q});
    plocate_ms.push_back(ms_since(t0));
  }
  const auto sr = spread(search_ms);
  const auto pl = spread(plocate_ms);
  std::printf("search route: median %.1f ms; bare plocate %.1f ms; ratio %.2f (goal <= 1.5)\n",
              sr.median, pl.median, sr.median / pl.median);

  // ---- The watcher: a file's close to its row being searchable ----
  s.FILESYSTEM_MODE = "restricted";  // the watcher on the tree alone, not the home's folders
  vexo::search::start_indexer();
  while (!vexo::search::watcher_running() || vexo::search::indexer_running()) {
    net::io().restart();  // the loop stops whenever it runs out of work
    net::io().run_one_for(std::chrono::milliseconds(10));
  }
  std::vector<double> watch_ms;
  for (int i = 0; i < 30; ++i) {
    const std::string word = "fresh" + std::to_string(i) + "word";
    const fs::path file = tree / "folder0" / ("new" + std::to_string(i) + ".txt");
    t0 = Clock::now();
    std::ofstream(file) << word << " and more\n";
    while (vexo::database::fts::search_fts(word).empty()) {
      if (ms_since(t0) > 10'000) {
        status = 1;
        break;
      }
    }
    watch_ms.push_back(ms_since(t0));
  }
  const auto w = spread(watch_ms);
  std::printf("watcher: close to searchable median %.1f ms, p99 %.1f ms (goal median < 20 ms)\n",
              w.median, w.p99);
  run(vexo::search::stop_indexer());

  if (std::getenv("HALVO_INDEX_BENCH_KEEP")) {
    std::printf("kept: %s\n", dir.c_str());  // the tree and the index, for a closer look
    return status;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
