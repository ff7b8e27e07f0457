/*
 * Checks the skip rules, the file count and the project detection on real files in a temporary
 * folder. The fixture owns that folder and writes files by relative path, so each test lays out
 * its tree first and then asks for the result. The detection cases share one folder, which is
 * emptied between them.
 */
#include "vexo/security/file_utils.h"
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

namespace vexo::security {
namespace {

namespace fs = std::filesystem;

class FileUtilsTest : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& content = "") {
    halvo::testing::write_file(dir_ / rel, content);
  }
  halvo::testing::TempDir temp_{"vexo-futil"};
  // Refers into temp_, which must therefore stay declared before it.
  const fs::path& dir_ = temp_.path();
};

TEST(ShouldSkip, Names) {
  for (const char* name : {"node_modules", ".git", ".hidden", "dist", "__pycache__", ".", ".venv"})
    EXPECT_TRUE(should_skip(name)) << name;
  // Near misses: a longer name, another case, a suffix, and the empty name, which has no leading
  // dot.
  for (const char* name : {"src", "distribution", "Build", "node_modules2", ""})
    EXPECT_FALSE(should_skip(name)) << name;
}

TEST_F(FileUtilsTest, DirStatsCountsTwoLevelsAndSkipsToolFolders) {
  file("a.txt", "12345");                   // depth 0
  file("sub/b.txt", "123");                 // depth 1
  file("sub/deeper/c.txt", "1234567");      // depth 2: not counted
  file("node_modules/pkg/index.js", "xx");  // skipped folder
  file("node_modules.txt", "1");            // a file with a skip-like name counts
  file(".git/HEAD", "ref");
  file(".hidden/x", "x");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "sub-link");  // never entered

  // a.txt, sub/b.txt and node_modules.txt: 5 + 3 + 1 = 9 bytes.
  EXPECT_EQ(dir_stats(dir_), (DirStats{3, 9}));
  // The top folder alone: a.txt and node_modules.txt, 5 + 1 = 6 bytes.
  EXPECT_EQ(dir_stats(dir_, 1), (DirStats{2, 6}));
  // One level more adds c.txt with 7 bytes, 9 + 7 = 16; b.txt would count twice if sub-link were
  // entered.
  EXPECT_EQ(dir_stats(dir_, 3), (DirStats{4, 16}));
  // A folder that cannot be opened gives zeros, not an exception.
  EXPECT_EQ(dir_stats(dir_ / "missing"), (DirStats{}));
}

TEST_F(FileUtilsTest, DirStatsCountsABrokenLinkWithZeroBytes) {
  file("a.txt", "12");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  // The dangling link is the second file; both bytes are from a.txt.
  EXPECT_EQ(dir_stats(dir_), (DirStats{2, 2}));
}

TEST_F(FileUtilsTest, DetectProjectType) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    ProjectType want;
  };
  // Several cases hold markers of two kinds and so pin the order of the checks, such as
  // package.json before index.html. Others pin that requirements.txt alone does not make a Python
  // project.
  const Case cases[] = {
      {"next", {{"package.json", "{}"}, {"next.config.mjs", ""}}, {"nextjs", "Next.js"}},
      {"vite", {{"package.json", "{}"}, {"vite.config.ts", ""}}, {"react-vite", "React + Vite"}},
      {"node", {{"package.json", "{}"}, {"index.html", ""}}, {"node", "Node.js"}},
      {"flask", {{"main.py", ""}, {"requirements.txt", "Flask==3.0\n"}}, {"flask", "Flask"}},
      {"flask beats fastapi",
       {{"app.py", ""}, {"requirements.txt", "fastapi\nflask\n"}},
       {"flask", "Flask"}},
      {"fastapi", {{"app.py", ""}, {"requirements.txt", "FastAPI\n"}}, {"fastapi", "FastAPI"}},
      {"undecodable bytes dropped",
       {{"app.py", ""},
        {"requirements.txt",
         "fl\xff"
         "ask\n"}},
       {"flask", "Flask"}},
      {"python without requirements", {{"main.py", ""}}, {"python", "Python"}},
      {"requirements and pyproject",
       {{"requirements.txt", "numpy"}, {"pyproject.toml", ""}},
       {"python", "Python"}},
      {"pyproject alone", {{"pyproject.toml", ""}}, {"python", "Python"}},
      {"requirements alone", {{"requirements.txt", "flask"}}, {"unknown", "Unknown"}},
      {"requirements and index",
       {{"requirements.txt", "flask"}, {"index.html", ""}},
       {"static", "Static HTML"}},
      {"rust", {{"Cargo.toml", ""}, {"go.mod", ""}}, {"rust", "Rust"}},
      {"go", {{"go.mod", ""}}, {"go", "Go"}},
      {"nested files do not count", {{"web/package.json", "{}"}}, {"unknown", "Unknown"}},
      {"empty", {}, {"unknown", "Unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers would decide the next case: a package.json kept from "node" would turn "flask"
    // into Node.js.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [name, content] : c.files) file(name, content);
    EXPECT_EQ(detect_project_type(dir_), c.want);
  }
  // A folder named like a marker file is not a file.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "package.json");
  EXPECT_EQ(detect_project_type(dir_), (ProjectType{"unknown", "Unknown"}));
  // Unlike dir_stats, the detection reports a folder it cannot list.
  EXPECT_THROW(detect_project_type(dir_ / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace vexo::security
