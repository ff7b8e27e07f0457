// The workspace file browser over real folders, files and links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexo/routers/routers.h"
#include "testing/scoped_env.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

namespace ts = test_support;
namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;

// Mounts the explore router on an in-process app and points its roots into a temporary folder, so
// the requests act on real files there. GoogleTest builds a new fixture for each test, so no test
// sees files left by another. The usual pattern is to lay out files, send a request through get or
// post, then check both the answer and what is left on disk.
class ExploreRoutes : public ::testing::Test {
 protected:
  // The documents and projects folders lie inside the workspace, so one temporary folder holds
  // these roots. SetUp itself creates none of the three, which lets tests check how a missing root
  // is handled.
  void SetUp() override {
    ts::reset_process_state();
    auto& s = config::settings();
    s.WORKSPACE_DIR = dir_ / "workspace";
    s.DOCUMENTS_DIR = dir_ / "workspace" / "documents";
    s.PROJECTS_DIR = dir_ / "workspace" / "applications";
    app_.include(explore_router());
  }
  fs::path ws() const { return config::settings().WORKSPACE_DIR; }
  ts::Reply get(const std::string& target) { return ts::call(app_, "GET", target); }
  ts::Reply post(const std::string& path, const json::value& body) {
    return ts::call_json(app_, "POST", "/explore" + path, body);
  }
  // Gives the refusal text if "detail" is a string. Otherwise, as with a validation error whose
  // detail is an array, it gives the raw body, so a failed comparison prints the whole answer.
  static std::string detail(const ts::Reply& r) {
    const auto v = r.json();
    return v.as_object().contains("detail") && v.at("detail").is_string()
               ? std::string(v.at("detail").as_string())
               : r.body;
  }
  // A body {"root": root, first: a, second: b} that the route refuses with status and detail.
  struct Refusal {
    std::string root, a, b;
    int status;
    std::string detail;
  };
  // The keys for a and b are passed in because each route names its fields differently: "path" and
  // "new_name" for rename, "path" and "dest_dir" for move. This checks only the answers; a caller
  // that cares whether the files stayed untouched must check that itself afterwards.
  void expect_refusals(const std::string& route, const char* first, const char* second,
                       std::initializer_list<Refusal> cases) {
    for (const auto& c : cases) {
      const auto r = post(route, {{"root", c.root}, {first, c.a}, {second, c.b}});
      EXPECT_EQ(r.status, c.status) << route << " " << c.root << " " << c.a << " " << c.b;
      EXPECT_EQ(detail(r), c.detail) << route << " " << c.root << " " << c.a << " " << c.b;
    }
  }
  // Keeps the order of the answer, so comparing the result with a literal vector checks sorting
  // and filtering at once. Pass another key, such as "path", to compare that field instead.
  static std::vector<std::string> names(const json::value& entries, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& e : entries.as_array()) out.emplace_back(e.at(key).as_string());
    return out;
  }
  // Declared before app_, so it is destroyed after it: the app is gone before the temporary folder
  // object is torn down.
  halvo::testing::TempDir dir_{"explore"};
  net::App app_;
};

TEST_F(ExploreRoutes, BrowseListsARootWithBreadcrumbsAndCreatesAMissingRoot) {
  auto r = get("/explore/browse/workspace");
  ASSERT_EQ(r.status, 200) << r.body;
  // The first request finds no workspace folder and still answers 200, because browsing a root
  // creates it. Creating a folder in a missing root behaves differently and answers 404.
  EXPECT_TRUE(fs::is_directory(ws()));
  EXPECT_EQ(r.json(), json::parse(R"({"root":"workspace","path":".",
      "breadcrumbs":[{"label":"Workspace","path":""}],"entries":[]})"));

  ts::write_file(ws() / "b.TXT", "hello");
  ts::write_file(ws() / "A.md", "x");
  ts::write_file(ws() / "zeta" / "deep" / "notes.md", "n");
  fs::create_directories(ws() / "Alpha");
  ts::write_file(ws() / ".hidden", "h");
  fs::create_directories(ws() / "node_modules" / "x");
  ts::write_file(ws() / "Dockerfile", "FROM x");
  r = get("/explore/browse/workspace?path=");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value body = r.json();
  const auto& entries = body.at("entries");
  // Folders come first, then files, each group sorted without regard to case: a plain byte order
  // would put "Dockerfile" before "b.TXT". The dot file and node_modules are left out. The checks
  // below use positions in this list, so 3 is b.TXT and 4 is Dockerfile.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Alpha", "zeta", "A.md", "b.TXT", "Dockerfile"}));
  const auto& txt = entries.at(3).as_object();
  EXPECT_EQ(txt.at("path"), "b.TXT");
  EXPECT_EQ(txt.at("is_dir"), false);
  // "hello" is five bytes. The extension is reported in lower case although the file is named
  // b.TXT.
  EXPECT_EQ(txt.at("size"), 5);
  EXPECT_EQ(txt.at("extension"), ".txt");
  EXPECT_EQ(txt.at("mime_type"), "text/plain");
  EXPECT_TRUE(std::string(txt.at("modified").as_string()).ends_with("Z"));
  EXPECT_EQ(entries.at(0).at("mime_type"), "inode/directory");
  EXPECT_EQ(entries.at(0).at("size"), 0);
  EXPECT_EQ(entries.at(4).at("extension"), "");
  EXPECT_EQ(entries.at(4).at("mime_type"), "");

  r = get("/explore/browse/workspace?path=zeta/deep");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("path"), "zeta/deep");
  // Each crumb carries the path from the root down to itself, so "deep" holds "zeta/deep" and can
  // be used directly as the next path to browse.
  EXPECT_EQ(r.json().at("breadcrumbs"), json::parse(R"([{"label":"Workspace","path":""},
      {"label":"zeta","path":"zeta"},{"label":"deep","path":"zeta/deep"}])"));
  // Entry paths are relative to the root, not to the folder being browsed.
  EXPECT_EQ(r.json().at("entries").at(0).at("path"), "zeta/deep/notes.md");

  r = get("/explore/browse/slides");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("breadcrumbs").at(0).at("label"), "Slides");
  EXPECT_TRUE(fs::is_directory(config::settings().DOCUMENTS_DIR / "slides"));
}

TEST_F(ExploreRoutes, PathsThatLeaveTheRootAreRefused) {
  fs::create_directories(ws() / "inner");
  // The name "workspace2" begins with "workspace", so a check that compared the paths as plain
  // text would take this sibling for a part of the root. The comparison has to go by whole path
  // parts.
  fs::create_directories(dir_ / "workspace2" / "secret");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", ws() / "out-link");
  fs::create_symlink(ws() / "inner", ws() / "in-link");
  ts::write_file(ws() / "file.txt", "x");
  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
  // An absolute path needs its own case because joining one to a std::filesystem path replaces the
  // left side, so the root would drop out of the result.
  const std::string sibling = (dir_ / "workspace2").string();
  // The outside targets of the browse cases do exist, so their 403 comes from the containment
  // check and not from a failed lookup. A path that stays inside but names nothing gets 404, and
  // an unknown root gets 400 on both routes.
  const Case cases[] = {
      {"/explore/browse/workspace?path=..", 403, "Path traversal not allowed"},
      {"/explore/browse/workspace?path=inner/../../outside", 403, "Path traversal not allowed"},
      {"/explore/browse/workspace?path=out-link", 403, "Path traversal not allowed"},
      {"/explore/browse/workspace?path=../workspace2", 403, "Path traversal not allowed"},
      {"/explore/browse/workspace?path=" + sibling, 403, "Path traversal not allowed"},
      {"/explore/preview/workspace?path=../workspace2/secret", 403, "Path traversal not allowed"},
      {"/explore/browse/workspace?path=missing", 404, "Path not found"},
      {"/explore/browse/workspace?path=file.txt", 400, "Path is not a directory"},
      {"/explore/browse/elsewhere", 400, "Unknown root: elsewhere"},
      {"/explore/preview/elsewhere?path=x", 400, "Unknown root: elsewhere"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(detail(r), c.detail) << c.target;
  }
  // A link whose target stays inside the root is followed, and the answer gives the resolved path
  // "inner" rather than the link's name.
  const auto r = get("/explore/browse/workspace?path=in-link");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("path"), "inner");
}

TEST_F(ExploreRoutes, PreviewCutsLongTextAndRefusesWhatIsNotText) {
  ts::write_file(ws() / "long.txt", std::string(150000, 'a'));
  auto r = get("/explore/preview/workspace?path=long.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value body = r.json();
  const auto& p = body.as_object();
  // Of 150,000 characters the first 100,000 are kept and the marker is added after them. The size
  // still reports the whole file, so a client can tell how much was cut.
  EXPECT_EQ(p.at("content"), std::string(100000, 'a') + "\n\n--- truncated ---");
  EXPECT_EQ(p.at("size"), 150000);
  EXPECT_EQ(p.at("path"), "long.txt");
  EXPECT_EQ(p.at("mime_type"), "text/plain");

  // Characters, not bytes: 100,000 three-byte characters fit; invalid bytes are replaced.
  std::string wide;
  // 120,000 characters of three bytes make 360,000 bytes. The cut after 100,000 characters falls
  // at byte 300,000, which is why the expected text is substr(0, 300000). A limit counted in bytes
  // would stop at a third of that and split a character.
  for (int i = 0; i < 120000; ++i) wide += "\xE2\x82\xAC";
  ts::write_file(ws() / "wide.md", wide);
  r = get("/explore/preview/workspace?path=wide.md");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(std::string(r.json().at("content").as_string()),
            wide.substr(0, 300000) + "\n\n--- truncated ---");
  ts::write_file(ws() / "bad.json", "{\"a\":\"\xff\"}");
  r = get("/explore/preview/workspace?path=bad.json");
  // The single invalid byte turns into U+FFFD, three bytes in UTF-8, while the text around it
  // stays as it was. The answer is JSON, so its strings have to be valid UTF-8.
  EXPECT_EQ(r.json().at("content"), "{\"a\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(r.json().at("mime_type"), "application/json");

  // A Dockerfile has no extension and is accepted by its name, even in a subfolder. LICENSE below
  // has no extension either and is refused with 415.
  ts::write_file(ws() / "sub" / "Dockerfile", "FROM debian");
  r = get("/explore/preview/workspace?path=sub/Dockerfile");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("name"), "Dockerfile");
  EXPECT_EQ(r.json().at("content"), "FROM debian");
  ts::write_file(ws() / "Notes.MD", "# n");
  EXPECT_EQ(get("/explore/preview/workspace?path=Notes.MD").status, 200);

  ts::write_file(ws() / "a.png", "\x89PNG");
  ts::write_file(ws() / "LICENSE", "MIT");
  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
  // The folder "sub" has no extension, yet it gets the 400 for directories rather than a 415, and
  // a missing .txt file gets 404.
  const Case cases[] = {
      {"/explore/preview/workspace?path=a.png", 415, "Cannot preview files with extension '.png'"},
      {"/explore/preview/workspace?path=LICENSE", 415, "Cannot preview files with extension ''"},
      {"/explore/preview/workspace?path=sub", 400, "Cannot preview a directory"},
      {"/explore/preview/workspace?path=nope.txt", 404, "Path not found"},
  };
  for (const auto& c : cases) {
    r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(detail(r), c.detail) << c.target;
  }
  // Leaving out the path is a validation error whose detail is an array, so the test reads the
  // location from the JSON instead of using detail().
  r = get("/explore/preview/workspace");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail").at(0).at("loc"), json::parse(R"(["query","path"])"));
}

TEST_F(ExploreRoutes, SlidesAreServedAsSandboxedPagesOnlyWhenHtml) {
  const fs::path slides = config::settings().DOCUMENTS_DIR / "slides";
  ts::write_file(slides / "deck.html", "<html><script>go()</script>\xff</html>");
  ts::write_file(slides / "deck.md", "# deck");
  // A folder with an HTML extension passes the extension check, so it reaches the separate check
  // for directories and gets 400 instead of 415.
  fs::create_directories(slides / "old.htm");
  auto r = get("/explore/slides/view?path=deck.html");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "<html><script>go()</script>\xEF\xBF\xBD</html>");
  EXPECT_THAT(std::string(r.headers.get("Content-Type").value_or("")), HasSubstr("text/html"));
  // The sandbox directive without allow-same-origin gives the page an opaque origin: its scripts
  // run, but they cannot act as the application's own origin. Adding allow-same-origin would undo
  // that separation.
  EXPECT_EQ(r.headers.get("Content-Security-Policy").value_or(""), "sandbox allow-scripts");
  EXPECT_EQ(r.headers.get("Referrer-Policy").value_or(""), "no-referrer");
  r = get("/explore/slides/view?path=deck.md");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(detail(r), "Only HTML slides can be viewed");
  r = get("/explore/slides/view?path=old.htm");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Cannot view a directory");
  // The base here is the slides folder, so one step up is refused even though the result would
  // still lie inside the workspace.
  r = get("/explore/slides/view?path=../secret.html");
  EXPECT_EQ(r.status, 403);
}

TEST_F(ExploreRoutes, RootsGiveApplicationsDocumentsAndSlideFiles) {
  auto r = get("/explore/roots");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"projects":[],"documents":[],"slides":[]})"));

  // Sets up one application per detected type plus entries that must not appear. The package.json
  // of shop is an empty object, so its type cannot come from listed dependencies; requirements.txt
  // spells FastAPI in mixed case to check that case does not matter.
  const fs::path apps = config::settings().PROJECTS_DIR;
  ts::write_file(apps / "shop" / "package.json", "{}");
  ts::write_file(apps / "shop" / "vite.config.ts", "");
  ts::write_file(apps / "shop" / "src" / "main.ts", "12345");
  ts::write_file(apps / "shop" / "src" / "deep" / "far.ts", "not counted");
  ts::write_file(apps / "shop" / "node_modules" / "x.js", "not counted");
  ts::write_file(apps / "Api" / "main.py", "");
  ts::write_file(apps / "Api" / "requirements.txt", "FastAPI==1");
  fs::create_directories(apps / ".cache");
  ts::write_file(apps / "loose.txt", "a file is no application");
  const fs::path docs = config::settings().DOCUMENTS_DIR;
  ts::write_file(docs / "report.md", "r");
  ts::write_file(docs / "Budget.xlsx", "b");
  ts::write_file(docs / ".~lock", "l");
  ts::write_file(docs / "slides" / "deck.html", "<html/>");
  fs::create_directories(docs / "slides" / "assets");

  r = get("/explore/roots");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value body = r.json();
  const auto& projects = body.at("projects");
  EXPECT_EQ(names(projects), (std::vector<std::string>{"Api", "shop"}));
  const auto& shop = projects.at(1).as_object();
  EXPECT_EQ(shop.at("path"), "shop");
  EXPECT_EQ(shop.at("project_type"), "react-vite");
  EXPECT_EQ(shop.at("framework"), "React + Vite");
  // The three files are package.json (2 bytes), vite.config.ts (0) and src/main.ts (5), so the
  // size is 7. Counting goes one folder below the application: src/deep/far.ts is too deep, and
  // node_modules is skipped.
  EXPECT_EQ(shop.at("file_count"), 3);
  EXPECT_EQ(shop.at("size"), 7);
  EXPECT_EQ(projects.at(0).at("project_type"), "fastapi");
  // Documents are sorted by name alone, so the folder "slides" comes after the files here, unlike
  // in a browse listing. The dot file is left out.
  EXPECT_EQ(names(r.json().at("documents")), (std::vector<std::string>{"Budget.xlsx", "report.md", "slides"}));
  // The slides list leaves out the folder "assets" and gives paths relative to the slides folder.
  EXPECT_EQ(names(r.json().at("slides"), "path"), (std::vector<std::string>{"deck.html"}));
  // The deployment routes below /explore/projects/ are another router's: none matches here.
  EXPECT_EQ(get("/explore/projects/shop/deployments").status, 404);
  EXPECT_EQ(post("/projects/shop/deploy", json::object{}).status, 404);
}

TEST_F(ExploreRoutes, DeleteRemovesEntriesButNeverTheRootOrWhatALinkNames) {
  ts::write_file(ws() / "tree" / "a" / "b.txt", "b");
  ts::write_file(ws() / "kept" / "k.txt", "k");
  fs::create_symlink(ws() / "kept", ws() / "to-kept");
  ts::write_file(ws() / "one.txt", "1");

  auto r = post("/delete", {{"root", "workspace"}, {"path", ""}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "Cannot delete root directory");
  // "tree/.." resolves to the root itself, so the root check has to look at the resolved path and
  // not only for an empty string.
  r = post("/delete", {{"root", "workspace"}, {"path", "tree/.."}});
  EXPECT_EQ(r.status, 403);
  r = post("/delete", {{"root", "workspace"}, {"path", "tree"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"success":true})"));
  EXPECT_FALSE(fs::exists(ws() / "tree"));
  // Only the link goes. If the route resolved the link before deleting, the folder "kept" would
  // vanish, which the read of k.txt rules out. The check uses symlink_status because it looks at
  // the link without following it.
  r = post("/delete", {{"root", "workspace"}, {"path", "to-kept"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(ws() / "to-kept")));
  EXPECT_EQ(ts::read_file(ws() / "kept" / "k.txt"), "k");
  EXPECT_EQ(post("/delete", {{"root", "workspace"}, {"path", "one.txt"}}).status, 200);
  EXPECT_FALSE(fs::exists(ws() / "one.txt"));
  EXPECT_EQ(post("/delete", {{"root", "workspace"}, {"path", "one.txt"}}).status, 404);
  // A missing path is a validation error, while the empty path above is a valid value that names
  // the root and gets 403.
  EXPECT_EQ(post("/delete", {{"root", "workspace"}}).status, 422);
}

TEST_F(ExploreRoutes, RenameKeepsTheFolderAndRefusesBadNames) {
  ts::write_file(ws() / "docs" / "old.md", "o");
  ts::write_file(ws() / "docs" / "taken.md", "t");
  // The name ".." holds no separator, so it passes as a name, but docs/.. already exists and the
  // answer is 409. Blank names and both kinds of slash get 400.
  expect_refusals("/rename", "path", "new_name", {
      {"workspace", "", "x", 403, "Cannot rename root directory"},
      {"workspace", "docs/old.md", "  ", 400, "Invalid name"},
      {"workspace", "docs/old.md", "a/b", 400, "Invalid name"},
      {"workspace", "docs/old.md", "a\\b", 400, "Invalid name"},
      {"workspace", "docs/old.md", "taken.md", 409, "Name already exists"},
      {"workspace", "docs/old.md", "..", 409, "Name already exists"},
      {"workspace", "docs/missing.md", "x.md", 404, "Path not found"},
  });
  // A POSIX rename silently replaces an existing file, so both contents are read back to show that
  // the refused requests changed nothing.
  EXPECT_EQ(ts::read_file(ws() / "docs" / "old.md"), "o");
  EXPECT_EQ(ts::read_file(ws() / "docs" / "taken.md"), "t");
  // Spaces around the new name are trimmed and a leading dot is allowed here, though the
  // create-folder routes refuse one. The file stays in docs.
  const auto r = post("/rename", {{"root", "workspace"}, {"path", "docs/old.md"}, {"new_name", " .new.md "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"new_path":"docs/.new.md"})"));
  EXPECT_EQ(ts::read_file(ws() / "docs" / ".new.md"), "o");
}

TEST_F(ExploreRoutes, MoveGoesIntoAnotherFolderButNotIntoItself) {
  ts::write_file(ws() / "a" / "sub" / "f.txt", "f");
  fs::create_directories(ws() / "ab");
  ts::write_file(ws() / "plain.txt", "p");
  // An empty dest_dir means the root, where "a" already is, hence 409. The folder itself and
  // anything below it are refused as destinations with 400.
  expect_refusals("/move", "path", "dest_dir", {
      {"workspace", "a", "", 409, "Name already exists in destination"},
      {"workspace", "a", "a/sub", 400, "Cannot move into itself"},
      {"workspace", "a", "a", 400, "Cannot move into itself"},
      {"workspace", "a", "plain.txt", 400, "Destination is not a directory"},
      {"workspace", "a", "missing", 404, "Path not found"},
      {"workspace", "a", "..", 403, "Path traversal not allowed"},
      {"workspace", "..", "ab", 403, "Path traversal not allowed"},
  });
  // "ab" begins with the letter "a" but is not inside the folder "a", so this move must succeed; a
  // plain text prefix check would refuse it.
  auto r = post("/move", {{"root", "workspace"}, {"path", "a"}, {"dest_dir", "ab"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"new_path":"ab/a"})"));
  EXPECT_EQ(ts::read_file(ws() / "ab" / "a" / "sub" / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(ws() / "a"));
  // Relies on the move above: the destination ab/a/sub exists only since "a" went into "ab".
  r = post("/move", {{"root", "workspace"}, {"path", "plain.txt"}, {"dest_dir", "ab/a/sub"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("new_path"), "ab/a/sub/plain.txt");
}

TEST_F(ExploreRoutes, CreateFolderInRootChecksParentAndName) {
  fs::create_directories(ws() / "docs");
  ts::write_file(ws() / "file.txt", "x");
  expect_refusals("/create-folder-in-root", "parent_path", "name", {
      {"nowhere", "", "x", 400, "Unknown root: nowhere"},
      {"workspace", "..", "x", 403, "Path traversal not allowed"},
      {"workspace", "missing", "x", 404, "Parent path not found"},
      {"workspace", "file.txt", "x", 404, "Parent path not found"},
      {"projects", "", "x", 404, "Parent path not found"},
      {"workspace", "", " ", 400, "Invalid folder name"},
      {"workspace", "", ".git", 400, "Invalid folder name"},
      {"workspace", "", "a/b", 400, "Invalid folder name"},
      {"workspace", "", "a\\b", 400, "Invalid folder name"},
      {"workspace", "", "docs", 409, "Folder already exists"},
  });
  // The refused request for the "projects" root must not have created that folder as a side
  // effect.
  EXPECT_FALSE(fs::exists(config::settings().PROJECTS_DIR));
  auto r = post("/create-folder-in-root", {{"root", "workspace"}, {"parent_path", "docs"}, {"name", " new "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"path":"docs/new"})"));
  EXPECT_TRUE(fs::is_directory(ws() / "docs" / "new"));
  // Leaving out parent_path means the root, so the new folder's path is just its name.
  r = post("/create-folder-in-root", {{"root", "workspace"}, {"name", "top"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"path":"top"})"));
}

TEST_F(ExploreRoutes, FolderPickerAndCreateFolderStayInsideTheAllowedDirectories) {
  auto& s = config::settings();
  ASSERT_EQ(s.ALLOWED_DIRECTORIES, "/Users,/tmp");
  // The answers are compared with resolved paths, so links in the temporary path are resolved
  // first. The next check stops the test if that path is not below /tmp, since the default list
  // would then refuse the requests that should succeed.
  const fs::path base = fs::canonical(dir_.path());
  ASSERT_TRUE(base.string().starts_with("/tmp/")) << base;
  fs::create_directories(base / "pick" / "Beta");
  fs::create_directories(base / "pick" / "alpha");
  fs::create_directories(base / "pick" / ".hidden");
  ts::write_file(base / "pick" / "file.txt", "f");

  const std::string pick = (base / "pick").string();
  auto r = get("/explore/browse-fs?path=" + pick);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("path"), pick);
  // Without include_files only folders are listed, sorted without regard to case, and the hidden
  // one is left out.
  EXPECT_EQ(names(r.json().at("entries")), (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_EQ(r.json().at("entries").at(0).at("path"), pick + "/alpha");
  const json::value body = r.json();
  const auto& crumbs = body.at("breadcrumbs").as_array();
  EXPECT_EQ(crumbs.front(), json::parse(R"({"label":"/","path":"/"})"));
  EXPECT_EQ(crumbs.back().at("label"), "pick");
  EXPECT_EQ(crumbs.back().at("path"), pick);
  // Iterating an absolute path yields "/" as its first part. For a base such as /tmp/x that makes
  // three parts, and "pick" adds the fourth crumb.
  EXPECT_EQ(crumbs.size(), std::distance(base.begin(), base.end()) + 1);
  r = get("/explore/browse-fs?include_files=true&path=" + pick);
  EXPECT_EQ(names(r.json().at("entries")), (std::vector<std::string>{"alpha", "Beta", "file.txt"}));

  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"/explore/browse-fs?path=/usr", 403, "Path outside allowed directories"},
      {"/explore/browse-fs?path=" + pick + "/missing", 404, "Path not found"},
      {"/explore/browse-fs?path=" + pick + "/file.txt", 400, "Path is not a directory"},
  };
  for (const auto& c : cases) {
    r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(detail(r), c.detail) << c.target;
  }
  {
    // The picker starts in the home folder, which the default list does not hold here.
    halvo::testing::ScopedEnv home("HOME", "/usr");
    r = get("/explore/browse-fs");
    EXPECT_EQ(r.status, 403) << r.body;
    r = post("/create-folder", {{"parent_path", "~"}, {"name", "x"}});
    EXPECT_EQ(r.status, 403);
  }
  r = post("/create-folder", {{"parent_path", "/usr"}, {"name", "x"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "Path outside allowed directories");
  r = post("/create-folder", {{"parent_path", pick + "/missing"}, {"name", "x"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Parent path not found");
  r = post("/create-folder", {{"parent_path", pick}, {"name", "alpha"}});
  EXPECT_EQ(r.status, 409);
  r = post("/create-folder", {{"parent_path", pick}, {"name", ".x"}});
  EXPECT_EQ(r.status, 400);
  r = post("/create-folder", {{"parent_path", pick}, {"name", "gamma"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::value({{"path", pick + "/gamma"}}));

  // The list as written decides; an empty one allows every folder.
  s.ALLOWED_DIRECTORIES = "/usr";
  EXPECT_EQ(post("/create-folder", {{"parent_path", pick}, {"name", "delta"}}).status, 403);
  EXPECT_EQ(get("/explore/browse-fs?path=/usr").status, 200);
  // Splitting this gives only blank parts, which counts as an empty list. The refused request
  // above did not create "delta", so the same request now answers 200 and not 409.
  s.ALLOWED_DIRECTORIES = " , ";
  EXPECT_EQ(post("/create-folder", {{"parent_path", pick}, {"name", "delta"}}).status, 200);
  r = get("/explore/browse-fs?path=/");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("breadcrumbs"), json::parse(R"([{"label":"/","path":"/"}])"));
  s.ALLOWED_DIRECTORIES = "/Users,/tmp";
}

}  // namespace
}  // namespace vexo::routers
