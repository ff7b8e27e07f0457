// The configured MCP servers by name: connected at start-up and on request, their status, their
// tools offered to the assistant as mcp_<server>_<tool>, and the calls routed back. Changes are
// kept in the MCP_SERVERS setting in memory and in the appsetting row `mcp_servers`, which
// start-up reads back when present.
// Thread: the loop thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "vexo/llm/tool_loop.h"
#include "vexo/mcp/mcp_config.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::mcp {

class MCPClient;

inline constexpr const char* kConfigRow = "mcp_servers";

// Every character outside a-z, A-Z, 0-9 and _ replaced by _.
std::string _sanitize_name(std::string_view name);

class MCPManager {
 public:
  // Loads the configuration (the `mcp_servers` row when present, else MCP_SERVERS) and
  // connects every enabled server at once. Throws when the configuration is not an object.
  boost::asio::awaitable<void> init();
  std::vector<llm::ToolDefinition> get_all_tools() const;
  // (server, the server's own tool name), or nothing.
  std::optional<std::pair<std::string, std::string>> parse_mcp_tool_name(const std::string& full) const;
  boost::asio::awaitable<std::string> call_tool(std::string server, std::string tool, boost::json::object args);
  boost::json::array get_servers_status() const;
  boost::asio::awaitable<std::string> add_server(std::string name, MCPServerConfig config);
  boost::asio::awaitable<void> remove_server(std::string name);
  // The status afterwards, or "not_found" without a record.
  boost::asio::awaitable<std::string> restart_server(std::string name);
  boost::asio::awaitable<void> shutdown();

  // The client connected under `name`, or null.
  std::shared_ptr<MCPClient> client(const std::string& name) const;
  // Tests: forgets everything (clients must be disconnected first).
  void clear();

 private:
  boost::asio::awaitable<void> connect_server(std::string name, MCPServerConfig config);
  boost::asio::awaitable<void> connect_guarded(std::string name, MCPServerConfig config);
  boost::asio::awaitable<void> drop_client(const std::string& name);
  std::string status_of(const std::string& name) const;
  utils::AsyncMutex& name_lock(const std::string& name);
  void save_config();

  std::vector<std::pair<std::string, MCPServerConfig>> configs_;
  std::vector<std::pair<std::string, std::shared_ptr<MCPClient>>> clients_;
  std::vector<std::pair<std::string, std::string>> status_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, std::unique_ptr<utils::AsyncMutex>> locks_;
};

MCPManager& get_mcp_manager();

// The dispatcher's entry for every mcp_ name: the server's answer, or "Unknown MCP tool: …" /
// "MCP tool call failed: …".
boost::asio::awaitable<std::string> handle_mcp_tool(const std::string& full_name, const boost::json::object& args);

}  // namespace vexo::mcp
