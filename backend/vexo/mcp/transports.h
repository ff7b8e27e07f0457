// The three transports of the MCP client, each one whole JSON-RPC message at a time.
// Thread: the loop thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vexo/jsonrpc/jsonrpc.h"
#include "vexo/mcp/mcp_client.h"

namespace vexo::mcp {

class McpTransport : public jsonrpc::Transport {
 public:
  // Told the protocol version the server agreed to (streamable HTTP sends it from then on).
  virtual void initialized(const std::string& version) { (void)version; }
  // Ends what the transport holds (a process, streams, a session). Never throws.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  virtual int pid() const { return -1; }
};

// Starts the program (argv[0] looked up in the environment's PATH) as its own process group.
// Throws when it cannot be started.
std::unique_ptr<McpTransport> start_stdio(const std::string& name, std::vector<std::string> argv,
                                          std::vector<std::string> environment);
// Opens the event stream and waits (at most `wait`) for its endpoint. Throws on failure.
boost::asio::awaitable<std::unique_ptr<McpTransport>> open_sse(const std::string& name, std::string url,
                                                               TextMap headers,
                                                               std::chrono::milliseconds wait);
std::unique_ptr<McpTransport> open_streamable_http(const std::string& name, std::string url, TextMap headers,
                                                   std::chrono::milliseconds wait);

// `ref` resolved against `base` (absolute, scheme-relative, absolute path, or relative path).
std::string resolve_url(const std::string& base, const std::string& ref);
// "scheme://host:port" with the scheme's default port filled in, lower case; empty when `url`
// is not http(s).
std::string url_origin(const std::string& url);

}  // namespace vexo::mcp
