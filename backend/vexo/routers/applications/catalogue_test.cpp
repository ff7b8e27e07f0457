// The applications catalogue on real folders: listing and skipping, reading one, links in and
// out, the templates list and the placeholder chat's stream.
#include <gtest/gtest.h>

#include "testing/fake_cloud_driver.h"  // comparing a JSON value with a text
#include "testing/log_capture.h"
#include "vexo/apps/catalogue.h"
#include "vexo/routers/applications/chat.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

namespace ts = test_support;
namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::write_file;

// Drives the applications routes through an in-process app. Every test begins with wiped process
// data and a projects folder made anew, so the listings hold only what the test itself created.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::wipe_process_data();
    projects_ = config::settings().PROJECTS_DIR;
    fs::create_directories(projects_);
    app_.include(applications_router());
  }
  ts::Reply send(std::string method, std::string target, std::string body = {}) {
    return ts::call(app_, std::move(method), "/api/applications" + target, std::move(body));
  }
  // Returns the names in the order of the reply, so that a test can check the sorting as well as
  // the contents.
  std::vector<std::string> listed() {
    auto r = send("GET", "/");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    const json::value body = r.json();
    for (const auto& a : body.at("applications").as_array()) names.emplace_back(a.at("name").as_string());
    return names;
  }
  // Gives a path a fixed modification time. The base is static and so computed once for all calls:
  // touch(a, 1) and touch(b, 50) are 49 seconds apart however fast the folders were made.
  static void touch(const fs::path& p, int seconds) {
    static const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(p, base + std::chrono::seconds(seconds));
  }
  // Holds the folders that lie outside the projects folder and serve as targets for links.
  halvo::testing::TempDir outside_{"vexo-outside"};
  fs::path projects_;
  net::App app_;
};

TEST_F(CatalogueTest, ListsAppFoldersNewestFirstAndSkipsTheRest) {
  // build, dist, .site and node_modules must be missing from the listing, while templates must
  // appear although a route has the same name.
  for (const char* d : {"older", "newer", "build", "dist", ".site", "node_modules", "templates"})
    fs::create_directories(projects_ / d);
  write_file(projects_ / "notes.txt", "x");
  write_file(projects_ / "newer/package.json", "{}");
  write_file(projects_ / "newer/next.config.mjs", "export default {}");
  write_file(projects_ / "newer/.next/BUILD_ID", "1");
  write_file(projects_ / "newer/src/a.js", "12345");
  // The times are set after all the files are written, because creating an entry in a folder moves
  // that folder's own modification time.
  touch(projects_ / "older", 1);
  touch(projects_ / "templates", 1);
  touch(projects_ / "newer", 50);
  // newer has the latest time. older and templates share one, so they follow by name: the listing
  // sorts by name first and then by time with a stable sort.
  EXPECT_EQ(listed(), (std::vector<std::string>{"newer", "older", "templates"}));
  const json::object info = send("GET", "/").json().at("applications").at(0).as_object();
  EXPECT_EQ(info.at("path"), (projects_ / "newer").string());
  EXPECT_EQ(info.at("project_type"), "nextjs");
  EXPECT_EQ(info.at("framework"), "Next.js");
  // The three are package.json, next.config.mjs and src/a.js; the file under .next is not counted.
  EXPECT_EQ(info.at("file_count"), 3);
  EXPECT_EQ(info.at("is_built"), true);
  EXPECT_EQ(info.at("dev_server"), json::parse(R"({"running":false,"port":null,"url":null})"));
  EXPECT_EQ(info.at("github"), json::parse(R"({"has_git":false,"has_remote":false,"remote_slug":null,"github_url":null})"));
  EXPECT_EQ(info.at("vercel"), nullptr);
  EXPECT_EQ(info.at("tools"), json::array());
  // A skipped folder still answers by name; the templates route wins over an app of that name.
  auto b = send("GET", "/build");
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.json().at("name"), "build");
  EXPECT_EQ(send("GET", "/templates").json().at("templates").as_array().size(), 2U);
  // notes.txt exists but is a file, and %2E%2E is the encoded form of two dots; none of these may
  // be read as an application.
  for (const char* missing : {"/nothing", "/notes.txt", "/..", "/%2E%2E"}) {
    auto r = send("GET", missing);
    EXPECT_EQ(r.status, 404) << missing;
  }
}

TEST_F(CatalogueTest, ReadsGitHostingAndToolFiles) {
  // The SSH form of a remote must yield the slug octo/site, without the .git ending, and a web
  // link made from it.
  write_file(projects_ / "site/.git/config", "[remote \"origin\"]\n\turl = git@github.com:octo/site.git\n");
  write_file(projects_ / "site/.vercel/project.json", R"({"lastDeployState":"READY","lastDeployUrl":"https://s.example"})");
  write_file(projects_ / "site/vexo.tools.json", R"({"tools":[{"name":"t","js":"return 1"}]})");
  write_file(projects_ / "bad/.vercel/project.json", "[1, 2]");
  write_file(projects_ / "bad/vexo.tools.json", "3");
  const json::object site = send("GET", "/site").json().as_object();
  EXPECT_EQ(site.at("github"), json::parse(R"({"has_git":true,"has_remote":true,"remote_slug":"octo/site","github_url":"https://github.com/octo/site"})"));
  EXPECT_EQ(site.at("vercel"), json::parse(R"({"has_deployment":true,"latest_state":"READY","latest_url":"https://s.example"})"));
  // The tools file gives only name and js, so description and parameters have to be filled in by
  // the reader.
  EXPECT_EQ(site.at("tools"), json::parse(R"([{"name":"t","description":"","js":"return 1","parameters":null}])"));
  // Files that are JSON but not objects read like invalid ones; the app is still listed.
  const json::object bad = send("GET", "/bad").json().as_object();
  // The deployment counts as present because its file exists, though no state or link can be taken
  // from an array.
  EXPECT_EQ(bad.at("vercel"), json::parse(R"({"has_deployment":true,"latest_state":null,"latest_url":null})"));
  EXPECT_EQ(bad.at("tools"), json::array());
  EXPECT_EQ(listed().size(), 2U);
}

TEST_F(CatalogueTest, LinksFoldersInAndOut) {
  const fs::path folder = outside_.path() / "work" / "mysite";
  fs::create_directories(folder);
  write_file(folder / "index.html", "<p>");
  // Five hours back keeps the folder's time clearly apart from that of the link, which is created
  // during the test.
  fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(5));
  // The path goes in with a ".." inside it, so the plain path in the reply shows that it was
  // resolved before linking.
  const std::string body = json::serialize(json::object{{"path", (outside_.path() / "work/../work/mysite").string()}});
  auto r = send("POST", "/link", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::value({{"name", "mysite"}, {"path", folder.string()}, {"status", "linked"}}));
  // Asking again for a folder that is already linked is not an error and leaves the link as it is.
  EXPECT_EQ(send("POST", "/link", body).json().at("status"), "already_exists");
  EXPECT_TRUE(fs::is_symlink(projects_ / "mysite"));
  // Listed under the link's path with the target folder's time.
  const json::object info = send("GET", "/").json().at("applications").at(0).as_object();
  EXPECT_EQ(info.at("path"), (projects_ / "mysite").string());
  EXPECT_EQ(info.at("project_type"), "static");
  const std::string listed_time(info.at("modified").as_string());
  EXPECT_EQ(listed_time, std::string(send("GET", "/mysite").json().at("modified").as_string()));
  // The listed time has to be the target's, five hours old, and not the moment the link was made.
  EXPECT_EQ(listed_time, apps::utc_text(fs::last_write_time(folder)));

  // Another folder of the same last name, a real folder, a file: refused.
  fs::create_directories(outside_.path() / "other/mysite");
  // real is an ordinary folder among the projects, so linking x/real, which has the same last
  // name, must clash with it.
  fs::create_directories(projects_ / "real");
  fs::create_directories(outside_.path() / "x/real");
  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  // A taken name gives 409. An existing file and a path that does not exist both give 400 with the
  // same wording.
  for (const Case& c : std::vector<Case>{
           {(outside_.path() / "other/mysite").string(), 409, "A project named 'mysite' already exists"},
           {(outside_.path() / "x/real").string(), 409, "A project named 'real' already exists"},
           {(folder / "index.html").string(), 400, "Not a valid directory: " + (folder / "index.html").string()},
           {(outside_.path() / "none").string(), 400, "Not a valid directory: " + (outside_.path() / "none").string()},
       }) {
    auto res = send("POST", "/link", json::serialize(json::object{{"path", c.path}}));
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.json().at("detail"), c.detail);
  }

  // Unlinking removes the link alone; a real folder or another name is refused and kept.
  for (const char* name : {"real", "missing", "..", "%2E%2E"}) {
    // real is there but is no link, missing has no entry at all, and the two spellings of ".." do
    // not name an entry of the folder.
    auto res = send("DELETE", std::string("/link/") + name);
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_EQ(res.json().at("detail"), "Project is not a symlink");
  }
  EXPECT_TRUE(fs::is_directory(projects_ / "real"));
  EXPECT_EQ(send("DELETE", "/link/mysite").json(), json::parse(R"({"status":"unlinked","name":"mysite"})"));
  // symlink_status looks at the link itself; exists() on the path would follow it and report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(projects_ / "mysite")));
  EXPECT_TRUE(fs::exists(folder / "index.html"));
}

TEST_F(CatalogueTest, ChatStreamsTheReplyWordByWord) {
  fs::create_directories(projects_ / "site");
  std::vector<std::chrono::steady_clock::duration> pauses;
  auto& sleep = applications::chat_sleep();
  // The replacement notes the pause it was asked for and returns at once, so the test can check
  // the timing without waiting.
  sleep = [&pauses](std::chrono::steady_clock::duration d) -> net::awaitable<void> {
    pauses.push_back(d);
    co_return;
  };
  // The message holds an accented letter and two blanks in a row, to test the escaping and the
  // empty piece between the blanks.
  auto r = send("POST", "/site/chat", R"({"message":"héllo  you"})");
  // The sleep function is shared by the whole process and the replacement refers to the local
  // pauses, so it is cleared before the first ASSERT that could leave the test early.
  sleep = nullptr;
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type").value_or("").substr(0, 17), "text/event-stream");
  EXPECT_EQ(r.headers.get("X-Accel-Buffering").value_or(""), "no");
  std::vector<json::object> events;
  // Each event is "data: ", one JSON text and an empty line. The 6 is the length of "data: ", and
  // line breaks within the JSON are escaped, so the next empty line ends the event.
  for (std::size_t at = 0; (at = r.body.find("data: ", at)) != std::string::npos;) {
    const auto end = r.body.find("\n\n", at);
    events.push_back(json::parse(r.body.substr(at + 6, end - at - 6)).as_object());
    at = end;
  }
  EXPECT_EQ(r.body.find("é"), std::string::npos) << "non-ASCII is escaped";
  // Four covers the start, the two tokens checked by index below and the end.
  ASSERT_GE(events.size(), 4U);
  EXPECT_EQ(events.front().at("type"), "message_start");
  EXPECT_EQ(events.back().at("type"), "message_end");
  EXPECT_EQ(events.back().at("message_id"), events.front().at("message_id"));
  // 36 characters is the length of a UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(events.front().at("message_id").as_string().size(), 36U);
  EXPECT_EQ(events[1], json::parse(R"({"type":"token","content":"Got "})"));
  EXPECT_EQ(events[2], json::parse(R"({"type":"token","content":"your "})"));
  std::string text;
  // The first and last events carry no content and are left out. Each token ends in a blank, so
  // the empty piece turns back into the second blank and the joined text matches the message.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) text += events[i].at("content").as_string();
  EXPECT_TRUE(text.starts_with("Got your message for project **site**: \"héllo  you\"\n\nThis is a mock")) << text;
  // There is one pause for each token and none for the start and end events, hence the 2.
  EXPECT_EQ(pauses.size(), events.size() - 2);
  EXPECT_EQ(pauses.front(), std::chrono::milliseconds(30));
  // An unknown project is refused with a plain status before any stream is opened.
  EXPECT_EQ(send("POST", "/nothing/chat", R"({"message":"x"})").status, 404);
}

}  // namespace
}  // namespace vexo::routers
