/*
 * Tests the name check, the project lookup and the path resolution on a real folder tree. The
 * fixture builds the tree anew for each of its tests, with links and neighbouring folders that a
 * careless check would accept. Refusals are checked by status and by message, so a different
 * exception does not pass for the expected one.
 */
#include "vexo/apps/project_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>
#include <string>

#include "net/http.h"
#include "testing/temp_dir.h"

namespace vexo::apps {
namespace {

namespace fs = std::filesystem;

// PROJECTS_DIR holds a folder "site", a file "notes.txt", a link "linked" to a folder outside,
// a dangling link "gone" and a link "filelink" to a file; a sibling folder "escape" lies next to
// the workspace, and "sub/inner" is a folder one level down.
class ValidateProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = config::Settings::build(
        config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir_.path() / "data").string()}},
        dir_.path() / "program");
    const fs::path& p = settings_.PROJECTS_DIR;
    fs::create_directories(p / "site");
    fs::create_directories(p / "sub/inner");
    fs::create_directories(dir_.path() / "outside");
    // This folder really exists, so "../escape" can be refused only because of its name and not
    // because nothing is there.
    fs::create_directories(p.parent_path() / "escape");
    std::ofstream(p / "notes.txt") << "x";
    fs::create_directory_symlink(dir_.path() / "outside", p / "linked");
    fs::create_symlink(dir_.path() / "missing", p / "gone");
    fs::create_symlink(p / "notes.txt", p / "filelink");
  }

  halvo::testing::TempDir dir_{"vexo-apps"};
  config::Settings settings_;
};

TEST_F(ValidateProjectTest, AnswersTheFolderOfAnApplication) {
  EXPECT_EQ(_validate_project("site", settings_), settings_.PROJECTS_DIR / "site");
  // A link to a folder counts, and the path stays the link's.
  EXPECT_EQ(_validate_project("linked", settings_), settings_.PROJECTS_DIR / "linked");
}

TEST_F(ValidateProjectTest, RefusesEverythingElseWithNotFound) {
  // The length 5 keeps the NUL and the two letters after it in the string.
  const std::string nul("si\0te", 5);
  // "missing", "notes.txt", "gone" and "filelink" are plain names that fail at the directory
  // check; the names with a slash fail before the disk is asked.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "missing", "notes.txt", "gone", "filelink", "sub/inner",
                           "../escape", "..\\escape", "/tmp", "site/", nul}) {
    SCOPED_TRACE(name);
    try {
      _validate_project(name, settings_);
      ADD_FAILURE() << "accepted";
    } catch (const net::HttpError& e) {
      EXPECT_EQ(e.status(), 404);
      EXPECT_EQ(e.detail(), boost::json::value("Project not found: " + name));
    }
  }
}

TEST_F(ValidateProjectTest, ResolvesPathsOnlyInsideTheApplication) {
  const fs::path p = settings_.PROJECTS_DIR;
  // "site-old" begins with the same characters as "site", so a comparison of text prefixes would
  // let "../site-old/x" pass.
  fs::create_directories(p / "site-old");
  fs::create_directories(p / "site/src");
  // One link leads out of the application and the next stays inside, so "out/secret" must be
  // refused while "inner/x" resolves to src/x.
  fs::create_directory_symlink(dir_.path() / "outside", p / "site/out");
  fs::create_directory_symlink(p / "site/src", p / "site/inner");
  // resolve_inside expects a resolved root. If the temporary folder itself lay behind a link, an
  // unresolved root would not match the resolved results.
  const fs::path root = fs::canonical(p / "site");
  struct Case {
    std::string requested;
    std::optional<fs::path> resolved;  // nothing: refused
  };
  // "new/deep/f" and "a.txt" do not exist: a path can be resolved before its file is created.
  for (const Case& c : std::vector<Case>{
           {"", root}, {".", root}, {"src/../a.txt", root / "a.txt"}, {"new/deep/f", root / "new/deep/f"},
           {"inner/x", root / "src/x"}, {(root / "src").string(), root / "src"},
           {"../other/x", std::nullopt}, {"../site-old/x", std::nullopt}, {"..", std::nullopt},
           {"out/secret", std::nullopt}, {"out", std::nullopt}, {"/etc/passwd", std::nullopt},
           {std::string("a\0b", 3), std::nullopt}}) {
    SCOPED_TRACE(c.requested);
    try {
      // If a path comes back where a refusal is expected, the comparison with the empty optional
      // fails; a throw goes to the handler, which accepts it only for such a case.
      EXPECT_EQ(resolve_inside(root, c.requested), c.resolved);
    } catch (const net::HttpError& e) {
      EXPECT_FALSE(c.resolved) << "refused";
      EXPECT_EQ(e.status(), 403);
      EXPECT_EQ(e.detail(), boost::json::value("Path traversal not allowed"));
    }
  }
}

// Dots are refused only as the whole names "." and "..", so ".site" and "..." pass, as does a name
// with a blank.
TEST(PlainName, TellsNamesOfOneEntry) {
  struct Case {
    std::string name;
    bool plain;
  };
  for (const Case& c : std::initializer_list<Case>{{"site", true}, {".site", true},
                                                    {"my app", true}, {"...", true},
                                                    {"", false}, {".", false}, {"..", false},
                                                    {"a/b", false}, {"a\\b", false},
                                                    {std::string("a\0b", 3), false}}) {
    EXPECT_EQ(is_plain_name(c.name), c.plain) << c.name;
  }
}

}  // namespace
}  // namespace vexo::apps
