// The coding-workspace managers as the start-up and shutdown sequence uses them: Model Context
// Protocol servers (the background terminals are vexo/terminals, the language servers
// vexo/lsp, the coding-agent server and the Node.js runtime vexo/coding).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vexo::coding {

struct McpServerState {
  std::string name;
  std::string status;  // "connected", "disabled", "failed"
  std::string error;
};

class McpManager {
 public:
  // Loads the server configurations (the MCP_SERVERS setting: a JSON object of name → config,
  // `"disabled": true` or `"enabled": false` turning one off) and connects every enabled one,
  // logging "MCP: <connected>/<configured> servers connected"; nothing when none is
  // configured. Throws when MCP_SERVERS is not a JSON object.
  boost::asio::awaitable<void> init();
  // Disconnects every server, clears the lists and logs "MCP: all servers disconnected".
  boost::asio::awaitable<void> shutdown();
  const std::vector<McpServerState>& servers() const { return servers_; }

 private:
  std::vector<McpServerState> servers_;
};

// Thread: the managers of this file, the loop thread only.
McpManager& get_mcp_manager();

}  // namespace vexo::coding
