// What a user pastes to add an MCP server (a server's address, a JSON configuration in one of
// the usual shapes, or a command line) turned into a server name and its record.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vexo/mcp/mcp_config.h"

namespace vexo::mcp {

// The pasted text could not be read: the message is the one the user sees.
class InputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A server object or `mcpServers` value that is not a JSON object.
class InputShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (name, record). Throws InputError (split and validation errors included) or InputShapeError.
std::pair<std::string, MCPServerConfig> parse_mcp_input(std::string_view text);

// The server name a URL suggests: the host's second label when it has three or more and the
// first is "mcp", "api" or "www", else its first label; "server" without a host.
std::string name_from_url(std::string_view url);
// The server name a command suggests: a scoped package's last part without "server-" or
// "mcp-", else the first word that is no option (its last path part), else "server".
std::string name_from_command(const std::vector<std::string>& words);

}  // namespace vexo::mcp
