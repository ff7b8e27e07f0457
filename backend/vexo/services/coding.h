// The coding-workspace managers as the start-up and shutdown sequence uses them: Model Context
// Protocol servers, language servers and the coding-agent server (the background terminals
// are vexo/terminals).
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

class LspManager {
 public:
  // Shuts every language server down and logs "LSP: all servers shut down".
  boost::asio::awaitable<void> shutdown();
};

class OpencodeManager {
 public:
  // Stops the coding-agent server: asks its process to terminate, waits up to `grace`, then
  // kills it. Nothing when no process runs.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool running() const { return false; }
};

// Thread: the managers of this file, the loop thread only.
McpManager& get_mcp_manager();
LspManager& get_lsp_manager();
OpencodeManager& get_opencode_manager();

}  // namespace vexo::coding
