// The files of one application on real folders: paths that leave it, the tree's levels and
// skips, reading text files, and the refusals of create, delete, rename and move.
#include <gtest/gtest.h>

#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

namespace ts = test_support;
namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::read_file;
using halvo::testing::write_file;

// Each test starts with a new fixture: an application "app" holding one source file, two sibling
// folders, and a folder outside the projects folder that a link inside the application points to.
// Requests go through the router itself, so the expected values are what a client would receive.
class AppFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::wipe_process_data();
    app_dir_ = config::settings().PROJECTS_DIR / "app";
    write_file(app_dir_ / "src/main.js", "console.log(1)\n");
    // The sibling's name begins with "app", so comparing paths as plain text would take it for
    // part of the application; the bounds check has to compare whole path components.
    write_file(config::settings().PROJECTS_DIR / "app-old/x", "old");
    write_file(config::settings().PROJECTS_DIR / "other/x", "other");
    write_file(outside_.path() / "secret.txt", "secret");
    // By its spelling "out/secret.txt" lies inside the application. It turns out to be outside
    // only once the link is resolved, so a check that merely removes ".." steps would let it pass.
    fs::create_directory_symlink(outside_.path(), app_dir_ / "out");
    app_.include(applications_router());
  }
  // An empty object is sent as an empty body, not as "{}", which is how the GET calls go out
  // without one.
  ts::Reply send(std::string method, std::string target, const json::object& body = {}) {
    return ts::call(app_, std::move(method), "/api/applications/app" + target,
                    body.empty() ? std::string() : json::serialize(body));
  }
  // Throws when the reply has no "detail" text, so a request that unexpectedly succeeds fails the
  // test here instead of comparing an empty string.
  static std::string detail(const ts::Reply& r) { return std::string(r.json().at("detail").as_string()); }
  halvo::testing::TempDir outside_{"vexo-outside"};
  fs::path app_dir_;
  net::App app_;
};

TEST_F(AppFilesTest, NoRouteLeavesTheApplication) {
  for (const std::string path : {"../other/x", "../app-old/x", "out/secret.txt", "out"}) {
    SCOPED_TRACE(path);
    // Move is tried with the path as source and as destination, since both ends need the check.
    // The create routes get a new name below the path: "out/n2" would land in the outside folder,
    // and "../other/x/n2" has a file as its parent yet must still answer 403, so the bounds check
    // comes first.
    const std::vector<ts::Reply> replies = {
        send("GET", "/file?path=" + path),
        send("PUT", "/file", {{"path", path}, {"content", "x"}}),
        send("POST", "/file/create", {{"path", path + "/n2"}, {"content", "x"}}),
        send("POST", "/folder/create", {{"path", path + "/n3"}}),
        send("POST", "/delete", {{"path", path}}),
        send("POST", "/rename", {{"path", path}, {"new_name", "y"}}),
        send("POST", "/move", {{"path", path}, {"destination", "src"}}),
        send("POST", "/move", {{"path", "src/main.js"}, {"destination", path}}),
    };
    for (const auto& r : replies) {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(detail(r), "Path traversal not allowed");
    }
  }
  // The replies alone would not show a change made before the refusal, so the files themselves are
  // compared too.
  EXPECT_EQ(read_file(config::settings().PROJECTS_DIR / "other/x"), "other");
  EXPECT_EQ(read_file(config::settings().PROJECTS_DIR / "app-old/x"), "old");
  EXPECT_EQ(read_file(outside_.path() / "secret.txt"), "secret");
  // Only secret.txt may be there; a file or folder created through the link would raise the count
  // above 1.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(app_dir_ / "src/main.js"));
  // An unknown application is a 404, unlike a path that leaves a known one.
  EXPECT_EQ(ts::call(app_, "GET", "/api/applications/nothing/tree").status, 404);
}

TEST_F(AppFilesTest, TreeHoldsItsLevelsAndSkipsBuildNames) {
  fs::path deep = app_dir_;
  // The chain d1/d2/…/d12 has an f.txt in each folder. The file in d12 is on level 13, deeper than
  // the largest result expected below, so the limit ends the tree and not the data.
  for (int i = 1; i <= 12; ++i) write_file((deep /= "d" + std::to_string(i)) / "f.txt", "x");
  // "build" and ".vercel" are plain files here while "node_modules" and ".turbo" are folders: the
  // skip goes by name, whatever the entry is. The .env file below is listed, so a leading dot is
  // not the reason.
  for (const char* skipped : {"build", ".vercel", "node_modules/a.js", ".turbo/x"}) write_file(app_dir_ / skipped, "1");
  write_file(app_dir_ / ".env", "A=1");
  write_file(app_dir_ / "B.TXT", "12345");
  // Gives the deepest level that holds an entry, counting the top list as 1. A null "children"
  // ends the descent, and an empty list adds no level.
  auto levels = [](const json::value& nodes) {
    int max = 0;
    std::function<void(const json::value&, int)> walk = [&](const json::value& list, int level) {
      for (const auto& n : list.as_array()) {
        max = std::max(max, level);
        if (n.at("children").is_array()) walk(n.at("children"), level + 1);
      }
    };
    walk(nodes, 1);
    return max;
  };
  struct Case {
    std::string depth;
    int levels;
  };
  // A depth of n shows n + 1 levels: 1 gives 2 and 3 gives 4. Out-of-range values are pulled in, 0
  // acting like 1 and 20 like 8, and no depth at all acts like 5, giving 6 levels.
  for (const Case& c : std::vector<Case>{{"0", 2}, {"1", 2}, {"3", 4}, {"20", 9}, {"", 6}}) {
    auto r = send("GET", c.depth.empty() ? "/tree" : "/tree?depth=" + c.depth);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(levels(r.json()), c.levels) << c.depth;
  }
  const json::value tree = send("GET", "/tree?depth=1").json();
  std::vector<std::string> names;
  for (const auto& n : tree.as_array()) names.emplace_back(n.at("name").as_string());
  // Folders first (the link to a folder counts as one), then files, by lower-case name.
  EXPECT_EQ(names, (std::vector<std::string>{"d1", "out", "src", ".env", "B.TXT"}));
  // The extension is lower-cased while name and path keep their case; a file has null children,
  // not an empty list.
  EXPECT_EQ(tree.at(4), json::parse(R"({"name":"B.TXT","path":"B.TXT","is_dir":false,"size":5,"extension":".txt","children":null})"));
  EXPECT_EQ(tree.at(0).at("children").at(0).at("path"), "d1/d2");
  // d2 sits on the last level that depth=1 allows, so its children are null although it holds d3
  // and f.txt.
  EXPECT_EQ(tree.at(0).at("children").at(0).at("children"), nullptr);
}

TEST_F(AppFilesTest, ReadsTextFilesOnly) {
  write_file(app_dir_ / "Makefile", "all:\n");
  write_file(app_dir_ / "LICENSE", "MIT");
  write_file(app_dir_ / ".gitignore", "x\n");
  write_file(app_dir_ / "photo.png", "png");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape. The byte 0xFF cannot occur in valid UTF-8, so the reply must carry the three-byte
  // replacement character in its place.
  write_file(app_dir_ / "bad.txt", "a\xff" "b");
  std::string big(300000, 'a');
  // Index 199999 is the last character kept by a cut at 200000, so a cut one character short would
  // lose the Z.
  big[199999] = 'Z';
  write_file(app_dir_ / "big.txt", big);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Files without an extension and dot files are read as text, whereas photo.png is refused for
  // its extension even though its content is text. A folder answers just like a missing file.
  for (const Case& c : std::vector<Case>{
           {"Makefile", 200, "all:\n"}, {"LICENSE", 200, "MIT"}, {".gitignore", 200, "x\n"},
           {"bad.txt", 200, "a\xef\xbf\xbd" "b"},
           {"photo.png", 415, R"({"detail":"Cannot preview files with extension '.png'"})"},
           {"src", 404, R"({"detail":"File not found"})"},
           {"none.txt", 404, R"({"detail":"File not found"})"},
       }) {
    auto r = send("GET", "/file?path=" + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  auto r = send("GET", "/file?path=big.txt");
  EXPECT_EQ(r.body, big.substr(0, 200000) + "\n\n--- truncated ---");
  EXPECT_EQ(send("GET", "/file").status, 422);
}

TEST_F(AppFilesTest, WritesCreatesAndRefusesWhatIsThere) {
  EXPECT_EQ(send("PUT", "/file", {{"path", "new/dir/a.txt"}, {"content", "é"}}).json(),
            json::parse(R"({"saved":true,"path":"new/dir/a.txt"})"));
  EXPECT_EQ(read_file(app_dir_ / "new/dir/a.txt"), "é");
  // Overwriting must keep the mode of the existing file; writing a replacement with default
  // permissions would lose the 0600 set here.
  fs::permissions(app_dir_ / "new/dir/a.txt", fs::perms(0600));
  send("PUT", "/file", {{"path", "new/dir/a.txt"}, {"content", "second"}});
  EXPECT_EQ(read_file(app_dir_ / "new/dir/a.txt"), "second");
  EXPECT_EQ(fs::status(app_dir_ / "new/dir/a.txt").permissions(), fs::perms(0600));
  // A null content is accepted and makes an empty file, and the missing parent folder "c" is
  // created along the way.
  EXPECT_EQ(send("POST", "/file/create", {{"path", "c/b.txt"}, {"content", nullptr}}).json(),
            json::parse(R"({"created":true,"path":"c/b.txt"})"));
  EXPECT_EQ(read_file(app_dir_ / "c/b.txt"), "");
  auto again = send("POST", "/file/create", {{"path", "c/b.txt"}, {"content", "x"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "File already exists");
  EXPECT_EQ(detail(send("POST", "/folder/create", {{"path", "c"}})), "Folder already exists");
  EXPECT_EQ(send("POST", "/folder/create", {{"path", "f/g"}}).status, 200);
  EXPECT_TRUE(fs::is_directory(app_dir_ / "f/g"));
}

TEST_F(AppFilesTest, DeleteRenameAndMoveKeepTheirBounds) {
  fs::create_directories(app_dir_ / "src/lib");
  fs::create_directories(app_dir_ / "src2");
  struct Case {
    std::string route;
    json::object body;
    int status;
    std::string detail;
  };
  // The rows share one folder tree, which works because each request is refused and leaves it as
  // it was. The names "." and ".." need no rule of their own: as targets they are existing
  // folders, so they answer 409 like "src2".
  for (const Case& c : std::vector<Case>{
           {"/delete", {{"path", ""}}, 403, "Cannot delete project root"},
           {"/delete", {{"path", "."}}, 403, "Cannot delete project root"},
           {"/delete", {{"path", "nope"}}, 404, "Path not found"},
           {"/rename", {{"path", ""}, {"new_name", "x"}}, 403, "Cannot rename project root"},
           {"/rename", {{"path", "src"}, {"new_name", "."}}, 409, "Target name already exists"},
           {"/rename", {{"path", "src"}, {"new_name", ".."}}, 409, "Target name already exists"},
           {"/rename", {{"path", "src"}, {"new_name", "src2"}}, 409, "Target name already exists"},
           {"/rename", {{"path", "src"}, {"new_name", "a/b"}}, 400, "New name must not contain path separators"},
           {"/rename", {{"path", "nope"}, {"new_name", "x"}}, 404, "Path not found"},
           {"/move", {{"path", "src"}, {"destination", "src/lib"}}, 400, "Cannot move a folder into itself"},
           {"/move", {{"path", "src"}, {"destination", "src/main.js"}}, 400, "Destination must be an existing folder"},
           {"/move", {{"path", "nope"}, {"destination", "src2"}}, 404, "Source path not found"},
       }) {
    auto r = send("POST", c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << json::serialize(c.body) << r.body;
    EXPECT_EQ(detail(r), c.detail);
  }
  EXPECT_TRUE(fs::exists(app_dir_ / "src/main.js"));
  EXPECT_EQ(send("POST", "/move", {{"path", "src"}, {"destination", "src2"}}).json(),
            json::parse(R"({"moved":true,"old_path":"src","new_path":"src2/src"})"));
  // Brings back a "src" folder after the move, so that moving it again meets the src2/src already
  // there.
  write_file(app_dir_ / "src/main.js", "again");
  EXPECT_EQ(detail(send("POST", "/move", {{"path", "src"}, {"destination", "src2"}})), "'src' already exists in destination");
  EXPECT_EQ(send("POST", "/rename", {{"path", "src2/src/main.js"}, {"new_name", "index.js"}}).json(),
            json::parse(R"({"renamed":true,"old_path":"src2/src/main.js","new_path":"src2/src/index.js"})"));
  // The folder is not empty at this point (it holds src with lib and index.js), so the delete must
  // be recursive.
  EXPECT_EQ(send("POST", "/delete", {{"path", "src2"}}).json(), json::parse(R"({"deleted":true,"path":"src2"})"));
  EXPECT_FALSE(fs::exists(app_dir_ / "src2"));
}

TEST_F(AppFilesTest, GitignoreGetsEachLineOnce) {
  // An existing but empty file gets a line break before its first entry, giving "\ndist\n". Once
  // the file ends in a line break none is added, and a file that does not exist starts directly
  // with the entry, as the last check shows.
  write_file(app_dir_ / ".gitignore", "");
  // The surrounding spaces are trimmed before the entry is stored, so the later "dist" is found as
  // a duplicate.
  EXPECT_EQ(send("POST", "/gitignore", {{"path", " dist "}}).json(), json::parse(R"({"added":true,"path":"dist"})"));
  EXPECT_EQ(read_file(app_dir_ / ".gitignore"), "\ndist\n");
  EXPECT_EQ(send("POST", "/gitignore", {{"path", "dist"}}).json(),
            json::parse(R"({"added":false,"path":"dist","reason":"already ignored"})"));
  send("POST", "/gitignore", {{"path", "out/"}});
  EXPECT_EQ(read_file(app_dir_ / ".gitignore"), "\ndist\nout/\n");
  fs::remove(app_dir_ / ".gitignore");
  send("POST", "/gitignore", {{"path", "x"}});
  EXPECT_EQ(read_file(app_dir_ / ".gitignore"), "x\n");
}

}  // namespace
}  // namespace vexo::routers
