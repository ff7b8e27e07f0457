// Application tools: manifests, the offered definitions, name parsing and the calls, with a
// double page provider; and one call in a page of Debian's Chromium over the DevTools client.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "process/spawn.h"
#include "testing/log_capture.h"
#include "vexo/automation/devtools_client.h"
#include "vexo/config/child_env.h"
#include "vexo/tools/app_tools.h"
#include "vexo/tools/devtools_pages.h"
#include "vexo/tools/test_support.h"

namespace vexo::tools {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::write_file;
using test_support::run_io;

// Pages whose scripts answer from a table (the script's text → its value).
struct PageLog {
  // Counts the pages the provider has handed out; a call that reuses its page leaves it unchanged,
  // which is how the tests tell reuse from replacement.
  int opened = 0;
  std::vector<std::string> navigations;
  std::vector<json::value> args;
};

// Both members are references: the log belongs to the test and the answers to the TablePages that
// made the page, so a page may be used only while both are alive.
class TablePage : public AppPage {
 public:
  TablePage(PageLog& log, const std::map<std::string, json::value>& answers) : log_(log), answers_(answers) {}
  net::awaitable<std::string> url() override { co_return url_; }
  net::awaitable<bool> closed() override { co_return closed_; }
  net::awaitable<void> navigate(std::string url, std::chrono::milliseconds wait) override {
    EXPECT_EQ(wait, kAppPageLoadWait);
    log_.navigations.push_back(url);
    url_ = url + "/";
    co_return;
  }
  net::awaitable<json::value> evaluate(std::string source, json::value arg) override {
    log_.args.push_back(arg);
    for (const auto& [script, value] : answers_) {
      // Compares with the whole function text, so the table also pins how the manager wraps a
      // manifest script: "return 't'" must arrive as "(args) => { return 't' }".
      if (source == "(args) => { " + script + " }") co_return value;
    }
    // A script without an entry stands in for one that fails in the page, and its full source goes
    // into the message so that the test can check the error text.
    throw std::runtime_error("JavaScript error: no such script: " + source);
  }
  bool closed_ = false;

 private:
  PageLog& log_;
  const std::map<std::string, json::value>& answers_;
  std::string url_ = "about:blank";
};

// Keeps the newest page under its concrete type in `last`, because a test must reach `closed_`,
// which AppPage does not expose.
class TablePages : public AppPageProvider {
 public:
  explicit TablePages(PageLog& log, std::map<std::string, json::value> answers) : log_(log), answers_(std::move(answers)) {}
  net::awaitable<std::shared_ptr<AppPage>> open_page() override {
    ++log_.opened;
    last = std::make_shared<TablePage>(log_, answers_);
    std::shared_ptr<AppPage> page = last;
    co_return page;
  }
  std::shared_ptr<TablePage> last;

 private:
  PageLog& log_;
  std::map<std::string, json::value> answers_;
};

class AppToolsTest : public test_support::ToolWorkspaceTest {
 protected:
  void SetUp() override {
    projects_ = settings_.PROJECTS_DIR;
    get_app_tool_manager().clear();
    // The source captures the fixture and reads `running_` at each call, so a test starts or stops
    // an application by assigning that member. TearDown must uninstall it before the fixture is
    // destroyed.
    running_apps_source() = [this]() -> net::awaitable<RunningApps> { co_return running_; };
  }
  void TearDown() override {
    get_app_tool_manager().clear();
    running_apps_source() = nullptr;
    app_page_provider() = nullptr;
  }
  void manifest(const std::string& app, const std::string& text) { write_file(projects_ / app / "vexo.tools.json", text); }
  std::string run_tool(const std::string& name, json::object args = {}) {
    auto ctx = ToolContext::tunnel();
    return run_io(handle_app_tool(ctx, name, args));
  }
  fs::path projects_;
  RunningApps running_;
};

TEST_F(AppToolsTest, ManifestsBecomeDefinitionsWhileTheAppRuns) {
  auto& m = get_app_tool_manager();
  // The first tool has a space in its name and no parameters; the second has no description, and
  // its schema lacks "type". The expectations below show how each gap is filled.
  manifest("my-app", R"({"tools":[
    {"name":"do thing","description":"Does the thing","js":"return 1"},
    {"name":"sum","js":"return args.a + args.b","parameters":{"properties":{"a":{"type":"number"}}}}]})");
  // One entry without `js` invalidates the whole manifest, so the well-formed "ok" next to it must
  // not be offered either.
  manifest("broken", R"({"tools":[{"name":"no script"},{"name":"ok","js":"return 1"}]})");
  manifest("junk", "{not json");
  fs::create_directories(projects_ / "plain");
  halvo::testing::LogCapture log;
  m.discover_all(projects_);
  EXPECT_TRUE(log.contains("Failed to load vexo.tools.json for broken: "));
  EXPECT_TRUE(log.contains("Failed to load vexo.tools.json for junk: "));
  // Loading alone offers nothing: my-app's tools are held by now, but no application is passed as
  // running.
  EXPECT_TRUE(m.get_all_tools({}).empty());
  EXPECT_TRUE(m.get_all_tools({{"broken", "http://localhost:1"}}).empty());
  const auto defs = m.get_all_tools({{"my-app", "http://localhost:18800"}});
  ASSERT_EQ(defs.size(), 2U);
  // Application and tool names are sanitized separately and then joined: "my-app" gives "my_app"
  // and "do thing" gives "do_thing".
  EXPECT_EQ(defs[0].name, "app_my_app_do_thing");
  EXPECT_EQ(defs[0].description, "[App: my-app] Does the thing");
  EXPECT_EQ(defs[0].parameters, json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(defs[1].name, "app_my_app_sum");
  EXPECT_EQ(defs[1].description, "[App: my-app] ");
  EXPECT_EQ(defs[1].parameters, json::parse(R"({"properties":{"a":{"type":"number"}},"type":"object"})"));
  // Parsing returns the names as declared, hyphen and space included, not their sanitized forms.
  EXPECT_EQ(m.parse_app_tool_name("app_my_app_do_thing"), std::make_pair(std::string("my-app"), std::string("do thing")));
  EXPECT_EQ(m.parse_app_tool_name("app_my_app_other"), std::nullopt);
  EXPECT_EQ(m.parse_app_tool_name("my_app_do_thing"), std::nullopt);

  // A manifest that turns bad keeps the tools loaded before; a removed one drops them.
  manifest("my-app", R"({"tools":[{"name":"x"}]})");
  EXPECT_TRUE(m.load_manifest("my-app", projects_ / "my-app").empty());
  EXPECT_EQ(m.get_all_tools({{"my-app", "u"}}).size(), 2U);
  fs::remove(projects_ / "my-app" / "vexo.tools.json");
  m.discover_all(projects_);
  EXPECT_EQ(m.get_all_tools({{"my-app", "u"}}).size(), 2U);  // discover_all only reads manifests there are
  m.load_manifest("my-app", projects_ / "my-app");
  EXPECT_TRUE(m.get_all_tools({{"my-app", "u"}}).empty());
}

TEST_F(AppToolsTest, CallsRunInTheAppsPage) {
  manifest("my-app", R"({"tools":[{"name":"quiet","js":"args.x;"},{"name":"text","js":"return 't'"},
    {"name":"obj","js":"return {a:1}"},{"name":"fails","js":"throw 1"}]})");
  get_app_tool_manager().discover_all(projects_);
  // With neither a running application nor a provider, the message about the application comes
  // first; the missing browser is reported only once the application runs.
  EXPECT_EQ(run_tool("app_my_app_quiet"), "App 'my-app' is not currently running. Launch it first.");
  running_ = {{"my-app", "http://localhost:18800"}};
  EXPECT_EQ(run_tool("app_my_app_quiet"),
            "Error: Browser automation is not available. Install Chromium to run application tools.");
  EXPECT_EQ(run_tool("app_nobody_quiet"), "Unknown app tool: app_nobody_quiet");

  PageLog log;
  // "throw 1" is left out on purpose, so the tool "fails" ends in the exception of
  // TablePage::evaluate.
  auto pages = std::make_shared<TablePages>(
      log, std::map<std::string, json::value>{
               {"args.x;", nullptr}, {"return 't'", "some text"}, {"return {a:1}", json::parse(R"({"a":1})")}});
  app_page_provider() = pages;
  // The three results cover the three conversions: null becomes a fixed text, a string is passed
  // on without quotes, and other JSON is serialized.
  EXPECT_EQ(run_tool("app_my_app_quiet", {{"x", 5}}), "OK (no return value)");
  EXPECT_EQ(run_tool("app_my_app_text"), "some text");
  EXPECT_EQ(run_tool("app_my_app_obj"), R"({"a":1})");
  // Three calls of different tools share one page and one navigation, although the page reports
  // its address with a trailing slash.
  EXPECT_EQ(log.opened, 1);
  EXPECT_EQ(log.navigations, std::vector<std::string>{"http://localhost:18800"});
  EXPECT_EQ(log.args.front(), json::parse(R"({"x":5})"));
  EXPECT_EQ(run_tool("app_my_app_fails"),
            "Error executing app_my_app_fails: JavaScript error: no such script: (args) => { throw 1 }");
  // A page closed from outside is replaced.
  pages->last->closed_ = true;
  EXPECT_EQ(run_tool("app_my_app_text"), "some text");
  EXPECT_EQ(log.opened, 2);
  // The replacement page starts at about:blank, so it has to be moved to the application again.
  EXPECT_EQ(log.navigations.size(), 2U);
  // Whether the application runs is checked on each call; a page that is still open does not keep
  // its tools usable.
  running_.clear();
  EXPECT_EQ(run_tool("app_my_app_text"), "App 'my-app' is not currently running. Launch it first.");
}

// Debian's Chromium through the browser tests' wrapper, headless, on a page of a fixture app.
TEST_F(AppToolsTest, AScriptReadsItsPageInChromium) {
  const fs::path fixtures = HALVO_TESTS_DIR;
  const fs::path app = projects_ / "titled";
  fs::create_directories(app);
  fs::copy_file(fixtures / "fixtures" / "apps" / "lib" / "server.js", app / "server.js");
  write_file(app / "title", "Fixture Title");
  manifest("titled", R"({"tools":[{"name":"title","js":"return document.title"}]})");

  halvo::process::Spec spec;
  // Port 0 lets the system choose a free port; the test learns the number from the address the
  // server prints.
  spec.argv = {"/usr/bin/node", (app / "server.js").string(), "--port", "0"};
  spec.env = config::child_environment();
  spec.out = halvo::process::Stream::pipe();
  halvo::process::Child server = halvo::process::spawn(spec);
  std::string printed;
  char buf[256];
  // A pipe may deliver the line in pieces, so chunks are collected until a newline arrives. The
  // port is then the text between the last ':' and the first newline.
  while (printed.find('\n') == std::string::npos) {
    const ssize_t n = ::read(server.out.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the fixture server ended";
    printed.append(buf, static_cast<std::size_t>(n));
  }
  // The browser tests' resolver keeps every name but 127.0.0.1 unresolved, localhost too.
  const std::string port = printed.substr(printed.rfind(':') + 1, printed.find('\n') - printed.rfind(':') - 1);
  const std::string url = "http://127.0.0.1:" + port;

  config::set_child_variable("CDP_PORT", "1");  // no user's browser is attached
  automation::DevToolsClient client;
  const std::string wrapper = (fixtures / "fakes" / "browser").string();
  // Replaces the browser search: no environment variable is seen, the home folder does not exist,
  // and the only path given is the wrapper. The path is captured by value, as the lookup may run
  // later.
  client.lookup() = [wrapper] {
    automation::BrowserLookup in;
    in.path = wrapper;
    in.env = [](std::string_view) { return std::nullopt; };
    in.exists = [](const fs::path& f) { return fs::exists(f); };
    in.home = "/nonexistent";
    return in;
  };
  app_page_provider() = devtools_page_provider(client);
  get_app_tool_manager().discover_all(projects_);
  running_ = {{"titled", url}};
  EXPECT_EQ(run_tool("app_titled_title"), "Fixture Title");
  EXPECT_EQ(run_tool("app_titled_title"), "Fixture Title");
  // The client is local to this test, so the provider built on it and the manager's pages are
  // released before it shuts down.
  app_page_provider() = nullptr;
  get_app_tool_manager().clear();
  run_io(client.shutdown());
  ::kill(server.pid, SIGKILL);
  // Collects the killed server, which would otherwise remain as a zombie process.
  halvo::process::wait(server.pid);
  config::unset_child_variable("CDP_PORT");
}

}  // namespace
}  // namespace vexo::tools
