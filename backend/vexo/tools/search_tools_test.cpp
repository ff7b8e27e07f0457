// The search tools over a fixture tree, each case run with ripgrep and with our own walk.
#include "vexo/tools/search_tools.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"
#include "vexo/tools/dispatch.h"

namespace vexo::tools {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::run_io;
using ::testing::StartsWith;

// The bool parameter picks the engine: true lets the tools use ripgrep, false forces our own walk.
// Both runs see the same small project, so an expectation without GetParam() in it is a promise
// that the two engines answer alike.
class SearchToolsTest : public ::testing::TestWithParam<bool> {
 protected:
  SearchToolsTest() {
    test_support::install_test_settings(dir_.path() / "data");
    root_ = (dir_.path() / "data" / "proj").string();
    // search_options() hands out a reference to shared state, so what is set here or inside a test
    // lasts until the destructor puts the defaults back.
    search_options().use_ripgrep = GetParam();
    // Oldest first, so that b.py is the newest file.
    put("notes.txt", "TODO first\nnothing\nTODO second\n", 100);
    // The last argument is an age rank, higher meaning newer: b.py at 300 is dated 700 hours ago,
    // a.py at 200 is dated 800.
    put("src/a.py", "x = 1\n# todo: a\n", 200);
    put("src/b.py", "todo\ntodo\ntodo\n", 300);
    put("node_modules/m.js", "TODO hidden in deps\n", 400);
    put(".github/ci.yml", "# TODO hidden folder\n", 50);
    put("style/site.css", "body { color: red } /* todo */\n", 10);
    // The explicit length of 18 keeps the NUL byte in the file; built from the bare literal the
    // string would end before it and the file would be plain text.
    put("img.png", std::string("TODO in a binary\0\n", 18), 20);
  }
  ~SearchToolsTest() override { search_options() = SearchOptions{}; }

  void put(const std::string& rel, std::string_view text, int age_rank) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    // The time is set after the temporary stream has closed the file, as a later write would make
    // it new again.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1000 - age_rank));
  }
  std::string call(const std::string& tool, json::object args) {
    if (!args.contains("path")) args["path"] = root_;
    auto ctx = ToolContext::tunnel();
    return run_io(handler_map().at(tool).run(ctx, args));
  }

  test_support::TempDir dir_;
  std::string root_;
};

TEST_P(SearchToolsTest, GrepContentFilesAndCount) {
  // The case matters here only because the call asks for it; the lower-case search below also has
  // to find the upper-case lines of notes.txt.
  EXPECT_EQ(call("grep", {{"pattern", "TODO"}, {"case_sensitive", true}, {"include_pattern", "*.txt"}}),
            "Found 2 matches in 1 file:\n\nnotes.txt:\n  L1: TODO first\n  L3: TODO second\n");
  // Newest file first; node_modules and the binary are never searched.
  const auto all = call("grep", {{"pattern", "todo"}});
  EXPECT_THAT(all, StartsWith("Found "));
  EXPECT_LT(all.find("src/b.py:"), all.find("src/a.py:"));
  EXPECT_LT(all.find("src/a.py:"), all.find("notes.txt:"));
  EXPECT_EQ(all.find("node_modules"), std::string::npos);
  EXPECT_EQ(all.find("img.png"), std::string::npos);
  // ripgrep searches hidden folders, our walk does not.
  EXPECT_EQ(all.find(".github/ci.yml:") != std::string::npos, GetParam());

  // b.py has three matching lines and a.py one, which makes the total of 4 and shows both the
  // plural and the singular wording.
  EXPECT_EQ(call("grep", {{"pattern", "todo"}, {"output_mode", "count"}, {"include_pattern", "*.py"}}),
            "Found 4 total matches in 2 files:\n\n  src/b.py: 3 matches\n  src/a.py: 1 match");
  EXPECT_EQ(call("grep", {{"pattern", "second"}, {"output_mode", "files"}}),
            "Found 1 file with matches:\n\nnotes.txt");
  // b.py matches on three lines, but the limit stops at the first and is named in the heading.
  EXPECT_EQ(call("grep", {{"pattern", "todo"}, {"max_results", 1}, {"include_pattern", "b.py"}}),
            "Found 1 match in 1 file (limit: 1):\n\nsrc/b.py:\n  L1: todo\n");
  // A pattern with a leading dash has to be searched for as text, not taken for a command-line
  // option.
  EXPECT_EQ(call("grep", {{"pattern", "-absent"}}), "No matches for `-absent` in " + root_);
  // The open group is an invalid expression for both engines, and each reports it under its own
  // prefix.
  EXPECT_THAT(call("grep", {{"pattern", "a("}}),
              StartsWith(GetParam() ? "Error: ripgrep error: " : "Error: Invalid regex pattern: "));
  EXPECT_EQ(call("search_files", {{"pattern", "TODO"}, {"file_pattern", "*.css"}}),
            "Found 1 match in 1 file:\n\nstyle/site.css:\n  L1: body { color: red } /* todo */\n");
  EXPECT_EQ(call("grep", {{"pattern", ""}}), "Error: No pattern provided");
  // A matching line too long to show is named, not shown, by ripgrep and by our walk alike.
  put("long.txt", std::string(600, 'x') + " needle\n", 5);
  EXPECT_EQ(call("grep", {{"pattern", "needle"}, {"include_pattern", "long.txt"}}),
            "Found 1 match in 1 file:\n\nlong.txt:\n  L1: [Omitted long matching line]\n");
  if (!GetParam()) {
    // Our walk ends at its deadline.
    search_options().walk_deadline = std::chrono::milliseconds(0);
    EXPECT_EQ(call("grep", {{"pattern", "TODO"}}), "No matches for `TODO` in " + root_);
  }
  EXPECT_EQ(call("grep", {{"pattern", "x"}, {"path", root_ + "/nowhere"}}).substr(0, 6), "Error:");
}

TEST_P(SearchToolsTest, GlobFilesNewestFirst) {
  EXPECT_EQ(call("glob_files", {{"pattern", "**/*.py"}}),
            "Found 2 files in " + root_ + ":\n\nsrc/b.py\nsrc/a.py");
  EXPECT_EQ(call("glob_files", {{"pattern", "*.txt"}}), "Found 1 file in " + root_ + ":\n\nnotes.txt");
  // m.js exists and matches, but it lies in node_modules, which both engines leave out.
  EXPECT_EQ(call("glob_files", {{"pattern", "**/*.js"}}), "No files matching `**/*.js` in " + root_);
}

INSTANTIATE_TEST_SUITE_P(RipgrepAndOurWalk, SearchToolsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ripgrep" : "walk"; });

}  // namespace
}  // namespace vexo::tools
