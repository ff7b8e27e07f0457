// The configuration record of one MCP server, as stored under its name in MCP_SERVERS, the
// `mcp_servers` row and the routes' answers: exactly the keys `type`, `command`, `env`, `url`,
// `headers`, `enabled`, `timeout`, in that order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace vexo::mcp {

// A record that does not validate: the message names the field and what it should be.
class ConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct MCPServerConfig {
  std::string type = "stdio";  // "stdio", "sse" or "streamable_http"
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  bool enabled = true;
  std::int64_t timeout = 30000;  // milliseconds

  // The record as JSON; with `masked`, every env and header value replaced by kSecretMask.
  boost::json::object to_json(bool masked = false) const;
  // Validates a JSON object into a record: missing keys take their defaults, other keys are
  // ignored, a value of the wrong kind or a `type` outside the three raises ConfigError.
  static MCPServerConfig from_json(const boost::json::object& o);
};

inline constexpr const char* kSecretMask = "********";

}  // namespace vexo::mcp
