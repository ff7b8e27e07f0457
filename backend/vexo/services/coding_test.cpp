/*
 * Takes the process-wide MCP manager through start-up and shutdown under several MCP_SERVERS
 * settings, checking log lines and the server list. The manager is shared by all the steps, so
 * their order matters.
 */
#include "vexo/services/coding.h"

#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"

namespace vexo::coding {
namespace {

using test_support::LogCapture;
using test_support::run_io;

TEST(McpManager, InitReportsTheConfiguredServers) {
  test_support::TempDir dir;
  struct Case {
    const char* servers;
    const char* line;  // nullptr: nothing logged
    std::size_t listed;
  };
  const Case cases[] = {
      {"{}", nullptr, 0},
      {"", nullptr, 0},
      {R"({"fs": {"command": "x"}, "off": {"command": "y", "disabled": true}})",
       "info: MCP: 0/2 servers connected", 2},
  };
  for (const auto& c : cases) {
    test_support::install_test_settings(dir.path() / "data", {{"MCP_SERVERS", c.servers}});
    LogCapture logs;
    run_io(get_mcp_manager().init());
    if (c.line) {
      EXPECT_TRUE(logs.contains(c.line)) << c.servers;
    } else {
      EXPECT_TRUE(logs.lines().empty()) << c.servers;
    }
    EXPECT_EQ(get_mcp_manager().servers().size(), c.listed) << c.servers;
  }
  // Reads what the last case left behind: the list follows the order of the JSON keys, so index 1
  // is "off".
  EXPECT_EQ(get_mcp_manager().servers()[1].status, "disabled");

  LogCapture logs;
  run_io(get_mcp_manager().shutdown());
  EXPECT_TRUE(get_mcp_manager().servers().empty());
  EXPECT_TRUE(logs.contains("info: MCP: all servers disconnected"));

  // An array is valid JSON, so this exercises the object check and not the parse error.
  test_support::install_test_settings(dir.path() / "data", {{"MCP_SERVERS", "[1]"}});
  EXPECT_THROW(run_io(get_mcp_manager().init()), std::runtime_error);
}

}  // namespace
}  // namespace vexo::coding
