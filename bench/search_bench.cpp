// grep over a generated tree of 10,000 files (200 MiB) by the grep tool's two paths, ripgrep and
// our own walk, beside rg run alone; and find_and_replace on a 5,000-line file (an exact edit,
// a re-indented one, a slightly changed one that only the similar-window scan finds, and one
// that is not there) beside Python's difflib doing that scan. All in the same run; the tree is
// made under the temporary folder and removed afterwards.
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
#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "process/spawn.h"
#include "timing.h"
#include "vexo/config/settings.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/replacers.h"
#include "vexo/tools/search_tools.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
// 209,715,200 / 10,000 = 20,971 bytes after integer division. It is a lower bound for each file,
// because make_tree stops only after the line that reaches it.
constexpr std::size_t kFileBytes = (200u << 20) / (kFolders * kFilesPerFolder);
// Over 10,000 files this plants the word in 20 of them: numbers 0, 500, 1000 and so on up to 9500.
constexpr int kNeedleEvery = 500;  // one file in 500 holds the searched word
constexpr int kEditLines = 5000;

const char* kWords[] = {"harbour", "tide", "gauge", "measure", "storm", "surge", "pier", "level",
                        "record", "minute", "public", "service", "report", "water", "north"};

using bench::median_ms;
using bench::ms_since;

std::uint64_t make_tree(const fs::path& root) {
  // A fixed seed, with plain remainders in place of the library's distributions, gives the same
  // tree on every run and with every standard library.
  std::mt19937 rng(7);
  std::uint64_t total = 0;
  int n = 0;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / ("pkg" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f, ++n) {
      std::string text;
      int line = 0;
      while (text.size() < kFileBytes) {
        text += "    value_" + std::to_string(line++) + " = compute(" + std::to_string(rng() % 1000) + ", '";
        for (int w = 0; w < 5; ++w) text += std::string(w ? " " : "") + kWords[rng() % std::size(kWords)];
        text += "')\n";
        // line has already been increased, so the marker follows value_99 as the file's 101st
        // line. Lines are around 60 bytes long, so a kFileBytes of only a few thousand would end
        // the file before the marker is written.
        if (n % kNeedleEvery == 0 && line == 100) text += "NEEDLE marks file " + std::to_string(n) + "\n";
      }
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the next one is begun.
      std::ofstream(folder / ("mod" + std::to_string(f) + ".py"), std::ios::binary) << text;
      total += text.size();
    }
  }
  return total;
}

std::string grep_tool(const fs::path& root) {
  auto ctx = vexo::tools::ToolContext::tunnel();
  const json::object args{{"pattern", "NEEDLE"}, {"path", root.string()}};
  // This only queues the coroutine; it makes progress once run() is called below, on this same
  // thread. ctx and args stay alive in this frame until the result is in.
  auto fut = boost::asio::co_spawn(net::io(), vexo::tools::handler_map().at("grep").run(ctx, args),
                                   boost::asio::use_future);
  // A loop that has run out of work stays stopped, and run() would then return at once. Without
  // the restart, the second call of grep_tool would wait in get() for a result that nobody
  // produces.
  net::io().restart();
  net::io().run();
  return fut.get();
}

std::string code_file() {
  std::string s;
  // Each round adds six lines, counting the blank one, so the loop ends after 834 functions with
  // 5,004 lines. They differ only in their numbers, which gives the similar-window scan many near
  // matches to weigh.
  for (int i = 0; s.empty() || std::count(s.begin(), s.end(), '\n') < kEditLines; ++i) {
    s += "def handler_" + std::to_string(i) + "(event, context):\n"
         "    total = event.get('amount', 0) * " + std::to_string(i % 17 + 2) + "\n"
         "    if total > " + std::to_string(i * 13 % 997) + ":\n"
         "        return notify(context, 'large', total)\n"
         "    return total\n\n";
  }
  return s;
}

// The lines [from, from + n) of `s`.
std::string lines_of(const std::string& s, int from, int n) {
  // s must hold at least from + n newlines and n must be at least 1, as the results of find are
  // used unchecked. The final - 1 leaves out the newline that ends the last line.
  std::size_t a = 0;
  for (int i = 0; i < from; ++i) a = s.find('\n', a) + 1;
  std::size_t b = a;
  for (int i = 0; i < n; ++i) b = s.find('\n', b) + 1;
  return s.substr(a, b - a - 1);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement is not itself replaced: eight
  // spaces with four turned into two become four. from must not be empty, since an empty string
  // matches everywhere.
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  const fs::path dir = fs::temp_directory_path() / ("search-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  vexo::config::install_settings(vexo::config::Settings::build(
      vexo::config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir / "data").string()}, {"FILESYSTEM_MODE", "full"}},
      dir / "program"));
  // Becomes 1 when the two grep paths disagree or the difflib reference fails; timings alone do
  // not change it.
  int status = 0;

  // ---- grep over the tree ----
  const fs::path tree = dir / "tree";
  auto t0 = Clock::now();
  const std::uint64_t bytes = make_tree(tree);
  std::printf("tree: %d files, %.1f MiB, made in %.0f ms\n", kFolders * kFilesPerFolder,
              static_cast<double>(bytes) / (1 << 20), ms_since(t0));
  // A reference to shared options: setting use_ripgrep here decides which path the later grep_tool
  // calls take.
  auto& opts = vexo::tools::search_options();
  std::string with_rg, with_walk;
  opts.use_ripgrep = false;
  with_walk = grep_tool(tree);  // warms the page cache
  const double walk_ms = median_ms(3, [&] { with_walk = grep_tool(tree); });
  opts.use_ripgrep = true;
  const double rg_tool_ms = median_ms(3, [&] { with_rg = grep_tool(tree); });
  halvo::process::Spec rg;
  // The baseline without the tool around it. One line is planted in each of 20 files, so rg_lines
  // should come to 20.
  rg.argv = {"rg", "-n", "NEEDLE", tree.string()};
  rg.env = halvo::process::Environment::current();
  rg.err = halvo::process::Stream::null();
  std::size_t rg_lines = 0;
  const double rg_ms = median_ms(3, [&] {
    const auto out = halvo::process::run_captured(rg, std::chrono::seconds(120)).output;
    rg_lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  });
  // Whole answers are compared, so both paths must also agree on the order and the layout of the
  // matches.
  const bool same = with_rg == with_walk;
  std::printf("grep: ripgrep path %.1f ms, our walk %.1f ms (%.2fx the ripgrep path, %.2fx rg alone "
              "at %.1f ms, %zu lines); same answer: %s\n",
              rg_tool_ms, walk_ms, walk_ms / rg_tool_ms, walk_ms / rg_ms, rg_ms, rg_lines, same ? "yes" : "NO");
  std::printf("      %s\n", with_walk.substr(0, with_walk.find('\n')).c_str());
  if (!same) status = 1;
  fs::remove_all(tree);

  // ---- the tolerant edit of a 5,000-line file ----
  const std::string content = code_file();
  const std::string exact = lines_of(content, 3000, 8);
  const std::string reindented = replace_all(exact, "    ", "  ");
  // Together the two replacements alter three of the eight lines: the notify call and both lines
  // that read the amount.
  std::string changed = replace_all(exact, "notify(context", "notfy(ctx");
  changed = replace_all(changed, "'amount'", "\"amount\"");
  const std::string missing = "class Unrelated:\n    pass\n    # nothing like this\n    x = [1, 2, 3]";
  struct Case {
    const char* name;
    // Only a reference is kept, so each case needs a named string that outlives the loop.
    const std::string& old_text;
  };
  for (const Case& c : {Case{"exact", exact}, Case{"re-indented", reindented},
                        Case{"changed", changed}, Case{"missing", missing}}) {
    std::string strategy = "not found";
    std::string edited;
    // A refusal is caught inside the timed code, so its cost counts as well. edited then stays
    // empty, which the line number below relies on. For a match, the values of the last run are
    // kept.
    const double ms = median_ms(21, [&] {
      try {
        auto r = vexo::tools::find_and_replace(content, c.old_text, "pass");
        strategy = r.strategy;
        edited = std::move(r.content);
      } catch (const vexo::tools::MatchRefused&) {
        strategy = "not found";
      }
    });
    // The line where the edit begins.
    const auto diff = std::mismatch(content.begin(), content.end(), edited.begin(), edited.end()).first;
    const long line = edited.empty() ? 0 : std::count(content.begin(), diff, '\n') + 1;
    std::printf("find_and_replace (%d lines), %-11s: %7.2f ms (%s, line %ld)\n", kEditLines, c.name, ms,
                strategy.c_str(), line);
  }
  // Both files are closed by the end of their statements, before the script that reads them
  // starts.
  std::ofstream(dir / "content.txt", std::ios::binary) << content;
  std::ofstream(dir / "old.txt", std::ios::binary) << changed;
  halvo::process::Spec py;
  py.argv = {"/usr/bin/python3", std::string(HALVO_BENCH_REFERENCE_DIR) + "/fuzzy_reference.py",
             (dir / "content.txt").string(), (dir / "old.txt").string(), "5"};
  py.env = halvo::process::Environment::current();
  const auto ref = halvo::process::run_captured(py, std::chrono::seconds(600));
  int ref_line = 0;
  double ref_ratio = 0, ref_ms = 0;
  // The output is parsed only after a clean exit, and has to begin with line, ratio and
  // milliseconds in that order.
  if (ref.exit_code != 0 || std::sscanf(ref.output.c_str(), "%d %lf %lf", &ref_line, &ref_ratio, &ref_ms) != 3) {
    std::printf("difflib reference failed: %s\n", ref.output.c_str());
    status = 1;
  } else {
    std::printf("difflib window scan of the changed text: %.2f ms (line %d, ratio %.4f)\n", ref_ms,
                ref_line, ref_ratio);
  }
  fs::remove_all(dir);
  return status;
}
