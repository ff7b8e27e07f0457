// The manager of the configured servers against the scripted server of tests/fakes/mcp.
#include "vexo/mcp/mcp_manager.h"

#include <gtest/gtest.h>

#include "net/task.h"
#include "vexo/config/settings.h"
#include "vexo/mcp/mcp_client.h"
#include "vexo/mcp/test_support.h"

namespace vexo::mcp {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::run_io;

// Returns nothing while no row exists, so a test can tell "never saved" from a saved but empty
// configuration, which reads back as "{}".
std::optional<std::string> saved_row() {
  auto session = database::get_session();
  auto stmt = session.prepare("SELECT value FROM appsetting WHERE key = 'mcp_servers'");
  if (!stmt.step()) return std::nullopt;
  return stmt.column_text(0);
}

void exec_sql(const char* sql) {
  auto session = database::get_session();
  session.prepare(sql).run();
  session.commit();
}

// The tests share the process-wide manager, so each one must leave it empty. SetUp removes the
// saved row, which init() would otherwise prefer to the setting a test writes, and TearDown shuts
// down before clear() so that no child process outlives its record.
class McpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::data_dir();
    exec_sql("DELETE FROM appsetting WHERE key = 'mcp_servers'");
    config::settings().MCP_SERVERS = "{}";
  }
  void TearDown() override {
    run_io(m.shutdown());
    m.clear();
  }

  // Describes a stdio server run by the scripted fake. Keys in `script` change its behaviour, such
  // as `tools` for the list it offers; without that key it offers 11 tools, the count several
  // tests rely on.
  MCPServerConfig fake(json::object script = {}) const {
    script["log"] = log_.string();
    MCPServerConfig c;
    c.command = test_support::fake_command(script);
    return c;
  }
  // Gives an empty object for a name without a record, so tests can check absence with empty() and
  // need no exception.
  json::object entry(const std::string& name) const {
    for (const auto& e : m.get_servers_status()) {
      if (e.at("name").as_string() == name) return e.as_object();
    }
    return {};
  }
  // Waits for the background save of the configuration.
  std::string row_after_save() {
    std::optional<std::string> row;
    // The predicate stores the row as it polls and stops at the first one found. That suits only
    // the first save after SetUp's delete; once a row exists, a later change has to be awaited by
    // its content, as the removal below does.
    EXPECT_TRUE(test_support::run_io_until([&] { return (row = saved_row()).has_value(); }));
    return row.value_or("");
  }

  MCPManager& m = get_mcp_manager();
  test_support::TempDir dir_;
  // Must stay declared after dir_, because members are initialised in declaration order and this
  // path is built from it.
  fs::path log_ = dir_.path() / "fake.log";
};

TEST_F(McpManagerTest, AddsListsAndRemovesAServerWithItsSecretsMasked) {
  LogCapture logs;
  auto cfg = fake();
  cfg.env = {{"K", "secret"}};
  EXPECT_EQ(run_io(m.add_server("everything", cfg)), "connected");
  EXPECT_TRUE(logs.contains("info: MCP [everything] connected via stdio (11 tools)"));

  const auto e = entry("everything");
  EXPECT_EQ(json::serialize(json::array{e.at("name"), e.at("status"), e.at("type"), e.at("tool_count"), e.at("enabled")}),
            R"(["everything","connected","stdio",11,true])");
  EXPECT_EQ(e.at("config").at("env").at("K"), "********");
  EXPECT_FALSE(e.contains("error"));
  // Searches the whole serialised status, so a secret showing up outside `env` fails the test too.
  EXPECT_EQ(json::serialize(m.get_servers_status()).find("secret"), std::string::npos);
  // Pins the order of the keys as well as their presence; `error` is missing because the server
  // connected.
  std::vector<std::string> keys;
  for (const auto& kv : e) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "status", "type", "tool_count", "enabled", "config"}));

  // The whole record, secrets included, goes to the setting and the row.
  const std::string saved = row_after_save();
  EXPECT_EQ(saved, config::settings().MCP_SERVERS);
  EXPECT_EQ(json::parse(saved).at("everything").at("env").at("K"), "secret");

  // The pid is read before the removal, since the manager has no client to ask afterwards.
  const int pid = m.client("everything")->pid();
  run_io(m.remove_server("everything"));
  EXPECT_TRUE(test_support::process_gone(pid));
  EXPECT_TRUE(m.get_servers_status().empty());
  // Removing the last server leaves the row in place holding "{}". The save runs in the
  // background, hence the polling.
  EXPECT_TRUE(test_support::run_io_until([] { return saved_row() == std::optional<std::string>("{}"); }));
  run_io(m.remove_server("never"));  // no error for a name never configured
  EXPECT_EQ(run_io(m.restart_server("nope")), "not_found");
}

// The backend's shutdown gives the manager a time limit and then cancels it: the disconnects
// already started go on to their end, on clients still alive.
TEST_F(McpManagerTest, AShutdownCutOffAtItsLimitLetsItsDisconnectsEnd) {
  ASSERT_EQ(run_io(m.add_server("everything", fake())), "connected");
  const int pid = m.client("everything")->pid();
  run_io([&]() -> boost::asio::awaitable<void> {
    auto task = net::Task::start("mcp shutdown", m.shutdown(), net::FailureLog::Quiet);
    // A zero wait returns false while the shutdown is still running, which proves that cancel()
    // below interrupts it midway and does not follow a finished task.
    EXPECT_FALSE(co_await task.wait(std::chrono::milliseconds(0)));
    task.cancel();
  }());
  EXPECT_TRUE(test_support::run_io_until([&] { return test_support::process_gone(pid); }));
  EXPECT_TRUE(m.get_all_tools().empty());
}

TEST_F(McpManagerTest, OffersToolsUnderSanitisedNamesAndRoutesCallsBack) {
  // Chosen to collide: server git with tool hub_x and server git_hub with tool x both produce
  // mcp_git_hub_x.
  auto git = fake({{"tools", json::parse(R"([{"name":"hub_x"},{"name":"echo"}])")}});
  auto git_hub = fake({{"tools", json::parse(R"([{"name":"x"}])")}});
  auto dashed = fake();
  ASSERT_EQ(run_io(m.add_server("git", git)), "connected");
  ASSERT_EQ(run_io(m.add_server("git_hub", git_hub)), "connected");
  ASSERT_EQ(run_io(m.add_server("my-server", dashed)), "connected");

  struct Case {
    const char* full;
    std::optional<std::pair<std::string, std::string>> parsed;
  };
  // The ambiguous name resolves to git. For my-server both halves are mapped back from their
  // sanitised form, so get_items becomes get.items, while a tool the server doesn't offer keeps
  // the text as given. An unknown server or a missing mcp_ prefix gives nothing.
  const Case cases[] = {
      {"mcp_git_hub_x", std::pair<std::string, std::string>{"git", "hub_x"}},
      {"mcp_git_echo", std::pair<std::string, std::string>{"git", "echo"}},
      {"mcp_my_server_get_items", std::pair<std::string, std::string>{"my-server", "get.items"}},
      {"mcp_my_server_nothing", std::pair<std::string, std::string>{"my-server", "nothing"}},
      {"mcp_other_x", std::nullopt},
      {"git_hub_x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(m.parse_mcp_tool_name(c.full), c.parsed) << c.full;

  const auto tools = m.get_all_tools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  // 2 tools from git, 1 from git_hub and 11 from my-server, in the order the servers were added:
  // indexes 0-1, 2 and 3-13.
  ASSERT_EQ(names.size(), 14u);
  EXPECT_EQ(names[0], "mcp_git_hub_x");
  EXPECT_EQ(names[2], "mcp_git_hub_x");  // git_hub's x: the same name, dropped by the catalogue
  EXPECT_EQ(names[13], "mcp_my_server_get_items");
  // The scripted tool gives only a name, so its schema and description are the manager's defaults.
  // The checks on tools[4] and tools[3] show that values supplied by the server are kept.
  EXPECT_EQ(json::serialize(tools[0].parameters), R"({"type":"object","properties":{}})");
  EXPECT_EQ(tools[0].description, "MCP tool from git");
  EXPECT_EQ(json::serialize(tools[4].parameters), R"({"properties":{},"type":"object"})");  // two_texts
  EXPECT_EQ(tools[3].description, "Echoes the message");

  // Covers the full route: the sanitised name is parsed and the server is called with its own
  // name, get.items.
  EXPECT_EQ(run_io(handle_mcp_tool("mcp_my_server_get_items", {})), "items");
  EXPECT_EQ(run_io(handle_mcp_tool("mcp_my_server_echo", {{"message", "hé"}})), "Echo: hé");
  EXPECT_EQ(run_io(handle_mcp_tool("mcp_unknown_x", {})), "Unknown MCP tool: mcp_unknown_x");
  EXPECT_EQ(run_io(m.call_tool("absent", "x", {})), "MCP server 'absent' not found");
}

TEST_F(McpManagerTest, ADisabledServerOffersNothingUntilRestarted) {
  auto cfg = fake();
  cfg.enabled = false;
  EXPECT_EQ(run_io(m.add_server("off", cfg)), "disabled");
  EXPECT_TRUE(m.get_all_tools().empty());
  EXPECT_EQ(entry("off").at("tool_count"), 0);
  // An explicit restart connects the server although it was added with `enabled` false.
  EXPECT_EQ(run_io(m.restart_server("off")), "connected");
  EXPECT_EQ(m.get_all_tools().size(), 11u);

  // Restarting replaces the process: one child per name.
  const int before = m.client("off")->pid();
  EXPECT_EQ(run_io(m.restart_server("off")), "connected");
  EXPECT_TRUE(test_support::process_gone(before));
  EXPECT_NE(m.client("off")->pid(), before);
}

TEST_F(McpManagerTest, InitConnectsTheConfigurationAndRecordsFailures) {
  // One server for each outcome of init(): connected, a command that cannot start, an entry that
  // does not parse, a parsed entry lacking its url, and a disabled one.
  json::object servers;
  servers["everything"] = fake().to_json();
  servers["broken"] = json::object{{"command", json::array{"/nonexistent"}}};
  servers["x"] = json::object{{"type", "ws"}, {"url", "ws://h"}};
  servers["nothing"] = json::object{{"type", "sse"}};
  servers["off"] = json::object{{"command", json::array{"a"}}, {"enabled", false}};
  config::settings().MCP_SERVERS = json::serialize(servers);
  LogCapture logs;
  run_io(m.init());
  // The total of 4 leaves out the disabled server but counts `x`, whose entry never became a
  // configuration.
  EXPECT_TRUE(logs.contains("info: MCP: 1/4 servers connected"));
  EXPECT_TRUE(logs.contains("warning: MCP config error for 'x': type: Input should be"));
  EXPECT_TRUE(logs.contains("warning: MCP [nothing] invalid config: type=sse"));
  EXPECT_TRUE(logs.contains("warning: MCP [broken] connection failed: "));
  EXPECT_EQ(entry("everything").at("status"), "connected");
  EXPECT_EQ(entry("broken").at("status"), "failed");
  EXPECT_NE(entry("broken").at("error").as_string().find("/nonexistent"), std::string::npos);
  EXPECT_EQ(entry("x").at("status"), "failed");
  // With no parsed configuration there is nothing to show or to connect again, so the type is
  // "unknown" and the restart below answers "not_found".
  EXPECT_EQ(entry("x").at("config"), nullptr);
  EXPECT_EQ(entry("x").at("type"), "unknown");
  EXPECT_EQ(entry("nothing").at("error"), "invalid config: type=sse");
  EXPECT_EQ(entry("off").at("status"), "disabled");
  EXPECT_EQ(run_io(m.restart_server("x")), "not_found");

  LogCapture down;
  const int pid = m.client("everything")->pid();
  run_io(m.shutdown());
  EXPECT_TRUE(down.contains("info: MCP: all servers disconnected"));
  EXPECT_TRUE(test_support::process_gone(pid));
  EXPECT_TRUE(m.get_all_tools().empty());
  EXPECT_EQ(entry("everything").at("status"), "unknown");  // the record stays

  // Valid JSON of the wrong shape throws, whereas the texts in the loop below, unparsable ones
  // included, count as no servers and log no summary.
  config::settings().MCP_SERVERS = "[1]";
  EXPECT_THROW(run_io(m.init()), std::runtime_error);
  for (const char* text : {"", "{}", "not json"}) {
    config::settings().MCP_SERVERS = text;
    LogCapture quiet;
    run_io(m.init());
    EXPECT_FALSE(quiet.contains("MCP: ")) << text;
  }
}

TEST_F(McpManagerTest, TheSavedRowWinsOverTheSettingAtInit) {
  ASSERT_EQ(run_io(m.add_server("kept", fake())), "connected");
  // The row must be written before the manager is cleared, because the second init() can learn of
  // `kept` only from there.
  row_after_save();
  run_io(m.shutdown());
  m.clear();

  config::settings().MCP_SERVERS = R"({"env_only":{"command":["/nonexistent"]}})";
  run_io(m.init());
  EXPECT_EQ(entry("kept").at("status"), "connected");
  // The row replaces the setting as a whole; the two are not merged.
  EXPECT_TRUE(entry("env_only").empty());
  run_io(m.shutdown());
  m.clear();

  // A row that does not parse leaves the setting.
  exec_sql("UPDATE appsetting SET value = 'garbage' WHERE key = 'mcp_servers'");
  LogCapture logs;
  run_io(m.init());
  EXPECT_TRUE(logs.contains("MCP: the saved configuration is not a JSON object"));
  // A failed record is enough here: its presence shows that the setting was read, and the command
  // does not exist.
  EXPECT_EQ(entry("env_only").at("status"), "failed");
}

}  // namespace
}  // namespace vexo::mcp
