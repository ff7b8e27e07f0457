// The client of one MCP server connection: a child process speaking JSON lines on its standard
// input and output, server-sent events (a GET stream and POSTs to the endpoint it names), or
// streamable HTTP (POSTs answered with JSON or an event stream, a session id kept). It runs the
// protocol's initialisation, keeps the tool list read at connection, calls tools and turns
// their results into text.
// Thread: the loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo::jsonrpc {
class Peer;
}

namespace vexo::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";
// A stdio message (one line) longer than this closes the connection.
inline constexpr std::size_t kMaxLineBytes = 32u << 20;
inline constexpr int kMaxToolPages = 50;
// Disconnecting a stdio server: after its input is closed, how long it may take to exit, then
// how long after SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds kExitGrace{2};
inline constexpr std::chrono::seconds kTermGrace{1};

using TextMap = std::map<std::string, std::string>;

struct ToolInfo {
  std::string name;
  std::string description;
  std::optional<boost::json::object> input_schema;
};

class McpTransport;

class MCPClient {
 public:
  explicit MCPClient(std::string name, std::int64_t timeout_ms = 30000);
  ~MCPClient();
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // Each raises on failure (logged as a warning), leaving the client disconnected.
  boost::asio::awaitable<void> connect_stdio(std::vector<std::string> command, std::optional<TextMap> env);
  boost::asio::awaitable<void> connect_sse(std::string url, std::optional<TextMap> headers);
  boost::asio::awaitable<void> connect_streamable_http(std::string url, std::optional<TextMap> headers);

  // The result's text; every failure becomes a text. Never throws.
  boost::asio::awaitable<std::string> call_tool(std::string tool, boost::json::object arguments);
  // Closes the session and the transport (a stdio server's process ends). Never throws.
  boost::asio::awaitable<void> disconnect();

  const std::string& name() const { return name_; }
  double timeout_s() const { return static_cast<double>(timeout_ms_) / 1000.0; }
  const std::vector<ToolInfo>& cached_tools() const { return cached_tools_; }
  bool connected() const { return connected_; }
  // The stdio server's process id (-1 for the other transports or before connection).
  int pid() const;

 private:
  boost::asio::awaitable<void> connect(const char* via, boost::asio::awaitable<std::unique_ptr<McpTransport>> open);
  boost::asio::awaitable<void> open_session(std::unique_ptr<McpTransport> transport);
  boost::asio::awaitable<boost::json::value> request(std::string method, boost::json::value params);
  boost::asio::awaitable<void> refresh_tools();
  boost::asio::awaitable<void> close_resources();
  std::chrono::steady_clock::duration timeout() const;

  std::string name_;
  std::int64_t timeout_ms_;
  std::shared_ptr<jsonrpc::Peer> peer_;
  McpTransport* transport_ = nullptr;  // owned by peer_
  std::vector<ToolInfo> cached_tools_;
  bool connected_ = false;
};

// "timed out after {s}s" with the seconds as a short decimal (1.5, 30).
std::string timeout_text(double seconds);
// The text of a tool result: its blocks' texts (a non-text block as its compact JSON) joined
// by line feeds, or "Tool returned no content".
std::string result_text(const boost::json::value& result);

}  // namespace vexo::mcp
