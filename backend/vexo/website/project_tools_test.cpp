// manage_project_data against the real item store served on a loop-back port, and git_status
// on real folders with Debian's git.
#include "net/server.h"
#include "testing/log_capture.h"
#include "vexo/apps/git.h"
#include "vexo/routers/routers.h"
#include "vexo/website/test_support.h"

namespace vexo::website {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::run_io;
using halvo::testing::write_file;

// Takes the handler through real HTTP: the server runs in this process, and BACKEND_PORT is
// pointed at it because the handler builds its URL from that setting.
class ProjectDataTest : public test_support::WebsiteTest {
 protected:
  void SetUp() override {
    WebsiteTest::SetUp();
    app_.include(routers::project_data_router());
    server_ = std::make_unique<net::Server>(net::io(), app_);
    // Port 0 lets the system choose a free port, which listen() returns.
    const auto port = server_->listen("127.0.0.1", 0);
    // Counts the requests served, so a test can show that a refusal sent none.
    server_->on_access([this](const net::AccessLogEntry&) { ++requests_; });
    server_->start();
    saved_port_ = config::settings().BACKEND_PORT;
    config::settings().BACKEND_PORT = port;
    // Lower case, while data() asks for "Shop", so the calls depend on name resolution too.
    fs::create_directories(projects_ / "shop");
  }
  void TearDown() override {
    // Also runs after a test that has stopped the server itself, so stop() has to bear a second
    // call.
    server_->stop();
    config::settings().BACKEND_PORT = saved_port_;
    WebsiteTest::TearDown();
  }
  std::string data(json::object args) {
    // emplace() leaves a key that is already there, so a case can pass its own project_name or
    // collection.
    args.emplace("project_name", "Shop");
    args.emplace("collection", "c");
    return run(handle_manage_project_data, args);
  }
  net::App app_;
  std::unique_ptr<net::Server> server_;
  int saved_port_ = 0;
  int requests_ = 0;
};

// The calls build on each other, with each answer depending on what the earlier ones left in 'c',
// so their order matters.
TEST_F(ProjectDataTest, ActionsAgainstTheStore) {
  EXPECT_EQ(data({{"action", "list"}}), "Collection 'c' is empty.");
  EXPECT_EQ(data({{"action", "clear"}}), "✅ Cleared 'c' — 0 items removed.");
  const json::array two{json::object{{"name", "Tea"}}, json::object{{"name", "Café"}}};
  EXPECT_EQ(data({{"action", "seed"}, {"items", two}}), "✅ Seeded 'c' with 2 items.");
  // The second seed must add nothing: the list below still has 2 items, not 4.
  EXPECT_EQ(data({{"action", "seed"}, {"items", two}}), "⏭️ Collection 'c' already has data — seed skipped.");
  const std::string listed = data({{"action", "list"}});
  EXPECT_TRUE(listed.starts_with("📊 **c** (2 items):\n```json\n[\n  {\n    \"id\": ")) << listed;
  EXPECT_NE(listed.find("\"name\": \"Café\""), std::string::npos) << listed;
  EXPECT_TRUE(listed.ends_with("\n]\n```")) << listed;

  const std::string created = data({{"action", "create"}, {"data", json::object{{"name", "Jam"}}}});
  ASSERT_TRUE(created.starts_with("✅ Created item `")) << created;
  // Takes the text between the first two backticks: with these at 5 and 9, it starts at 6 and has
  // 9 - 5 - 1 = 3 characters.
  const std::string id = created.substr(created.find('`') + 1, created.find('`', created.find('`') + 1) - created.find('`') - 1);
  EXPECT_NE(created.find("in 'c':\n```json\n{\n  \"id\": \"" + id + "\",\n  \"name\": \"Jam\","), std::string::npos) << created;
  EXPECT_NE(data({{"action", "get"}, {"item_id", id}}).find("\"name\": \"Jam\""), std::string::npos);
  EXPECT_TRUE(data({{"action", "update"}, {"item_id", id}, {"data", json::object{{"name", "Honey"}}}})
                  .starts_with("✅ Updated item `" + id + "`:\n```json\n"));
  EXPECT_EQ(data({{"action", "delete"}, {"item_id", id}}), "✅ Deleted item `" + id + "` from 'c'.");
  // Two seeded, one created and one deleted leave 2 + 1 - 1 = 2 items to clear.
  EXPECT_EQ(data({{"action", "clear"}}), "✅ Cleared 'c' — 2 items removed.");

  // Texts without a request, or from a 404.
  struct Case {
    json::object args;
    std::string answer;
  };
  // Only the three "not found in 'c'" answers reach the store. An empty action counts like a
  // missing one, and an empty items array is refused like an absent one.
  for (const Case& c : std::vector<Case>{
           {{{"action", "get"}, {"item_id", "x"}}, "Item 'x' not found in 'c'."},
           {{{"action", "update"}, {"item_id", "x"}}, "Item 'x' not found in 'c'."},
           {{{"action", "delete"}, {"item_id", "x"}}, "Item 'x' not found in 'c'."},
           {{{"action", "get"}}, "Error: item_id is required for 'get' action."},
           {{{"action", "delete"}}, "Error: item_id is required for 'delete' action."},
           {{{"action", "seed"}, {"items", json::array{}}}, "Error: 'items' array is required for 'seed' action."},
           {{{"action", "nope"}}, "Error: Unknown action 'nope'. Use: list, get, create, update, delete, clear, seed."},
           {{{"action", ""}}, "Error: project_name, collection, and action are required."},
           {{{"action", "list"}, {"project_name", "elsewhere"}}, "Project 'elsewhere' not found. Available: shop"},
       }) {
    EXPECT_EQ(data(c.args), c.answer) << json::serialize(c.args);
  }
  // Earlier calls have been counted as well, so the check is that the number does not move.
  const int before = requests_;
  EXPECT_EQ(data({{"action", "nope"}}), "Error: Unknown action 'nope'. Use: list, get, create, update, delete, clear, seed.");
  EXPECT_EQ(requests_, before);

  // A segment of dots stays one segment.
  EXPECT_EQ(data({{"action", "list"}, {"collection", ".."}}), "Collection '..' is empty.");
  // With the server gone the fetch fails; only the start is compared, as the rest is the client's
  // own message.
  server_->stop();
  EXPECT_TRUE(data({{"action", "list"}}).starts_with("Error connecting to project data API: "));
}

class GitStatusTest : public test_support::WebsiteTest {
 protected:
  std::string status(const fs::path& p, bool diff = false) {
    return run(handle_git_status, json::object{{"path", p.string()}, {"show_diff", diff}});
  }
  // Looks at the repository directly, running git with the same unscoped setting as the handler.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    apps::GitRun plain;
    plain.scoped = false;
    return run_io(apps::run_git(dir, std::move(args), plain)).out;
  }
};

TEST_F(GitStatusTest, InitialisesThenReports) {
  const fs::path site = dir_.path() / "site";
  write_file(site / "index.html", "<p>hi</p>");
  halvo::testing::LogCapture log;
  // Three newlines in a row: two end the notice and one joins it to the next part.
  EXPECT_EQ(status(site, true), "🆕 Git repo initialized with initial commit.\n\n\n✅ Working tree clean — no changes.");
  EXPECT_EQ(git(site, {"log", "--format=%an <%ae>|%cn|%s"}), "Vexo <vexo@localhost>|Vexo|Initial commit");
  // The diff was asked for, but the tree is clean after the first commit, so none may run.
  EXPECT_FALSE(log.contains("git diff"));

  write_file(site / "index.html", "<p>hello</p>\n");
  write_file(site / "new.txt", "x");
  // Drops the first call's lines, so the "git diff --stat" found below belongs to the second call.
  log.clear();
  const std::string out = status(site, true);
  // The leading newline comes from joining the empty notice. git writes a space before the M of an
  // unstaged change; the expected text starts without it.
  EXPECT_EQ(out.substr(0, out.find("\n\n**Diff summary:**")), "\n```\nM index.html\n?? new.txt\n```");
  EXPECT_NE(out.find("\n\n**Diff summary:**\n```\nindex.html | 2 +-"), std::string::npos) << out;
  EXPECT_TRUE(log.contains("git diff --stat"));
  // The same changes without show_diff: the status comes alone.
  EXPECT_EQ(status(site).find("Diff summary"), std::string::npos);
}

TEST_F(GitStatusTest, RefusalsRunNoGit) {
  halvo::testing::LogCapture log;
  struct Case {
    json::object args;
    std::string answer_start;
  };
  // Only the start is compared, so the sandbox may word its refusal of /etc as it likes.
  for (const Case& c : std::vector<Case>{
           {{}, "Error: No path provided"},
           {{{"path", "/etc"}}, "Error: "},
           {{{"path", (dir_.path() / "missing").string()}}, "Error: Directory not found: " + (dir_.path() / "missing").string()},
       }) {
    const std::string out = run(handle_git_status, c.args);
    EXPECT_TRUE(out.starts_with(c.answer_start)) << out;
  }
  // A refusal has to return before the init step, which would otherwise create a repository in the
  // refused folder.
  EXPECT_FALSE(log.contains("git "));
  EXPECT_FALSE(fs::exists("/etc/.git"));
}

}  // namespace
}  // namespace vexo::website
