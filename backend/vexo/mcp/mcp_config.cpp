/*
 * Turns a server's configuration record into JSON and back. Reading checks one key at a time
 * against the kind it must have and stops at the first mismatch with a ConfigError that starts
 * with the field's name; writing puts out every key in a fixed order. The two string maps, env and
 * headers, share one helper in each direction, and masking happens in the writing helper alone.
 */
#include "vexo/mcp/mcp_config.h"

#include <boost/json/array.hpp>

namespace vexo::mcp {

namespace json = boost::json;

namespace {

json::object text_map(const std::map<std::string, std::string>& m, bool masked) {
  json::object o;
  // Masking keeps the keys and gives every value the same text, so not even its length shows.
  for (const auto& [k, v] : m) o[k] = masked ? std::string(kSecretMask) : v;
  return o;
}

std::map<std::string, std::string> read_text_map(const json::value& v, const char* field) {
  if (!v.is_object()) throw ConfigError(std::string(field) + ": Input should be a valid dictionary");
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v.as_object()) {
    if (!item.is_string()) {
      throw ConfigError(std::string(field) + "." + std::string(k) + ": Input should be a valid string");
    }
    out[std::string(k)] = item.as_string();
  }
  return out;
}

}  // namespace

json::object MCPServerConfig::to_json(bool masked) const {
  json::array cmd;
  for (const auto& w : command) cmd.emplace_back(w);
  json::object o;
  o["type"] = type;
  o["command"] = std::move(cmd);
  o["env"] = text_map(env, masked);
  // An unset url is written as null, and from_json takes null as unset, so the record survives a
  // round trip.
  o["url"] = url ? json::value(*url) : json::value(nullptr);
  o["headers"] = text_map(headers, masked);
  o["enabled"] = enabled;
  o["timeout"] = timeout;
  return o;
}

MCPServerConfig MCPServerConfig::from_json(const json::object& o) {
  MCPServerConfig c;
  if (const auto* v = o.if_contains("type")) {
    if (!v->is_string() ||
        (v->as_string() != "stdio" && v->as_string() != "sse" && v->as_string() != "streamable_http")) {
      throw ConfigError("type: Input should be 'stdio', 'sse' or 'streamable_http'");
    }
    c.type = v->as_string();
  }
  if (const auto* v = o.if_contains("command")) {
    if (!v->is_array()) throw ConfigError("command: Input should be a valid list");
    for (const auto& w : v->as_array()) {
      if (!w.is_string()) throw ConfigError("command: Input should be a list of strings");
      c.command.emplace_back(w.as_string());
    }
  }
  if (const auto* v = o.if_contains("env")) c.env = read_text_map(*v, "env");
  if (const auto* v = o.if_contains("url"); v && !v->is_null()) {
    if (!v->is_string()) throw ConfigError("url: Input should be a valid string");
    c.url = std::string(v->as_string());
  }
  if (const auto* v = o.if_contains("headers")) c.headers = read_text_map(*v, "headers");
  if (const auto* v = o.if_contains("enabled")) {
    if (!v->is_bool()) throw ConfigError("enabled: Input should be a valid boolean");
    c.enabled = v->as_bool();
  }
  if (const auto* v = o.if_contains("timeout")) {
    // Whole numbers pass in any JSON number form: 1500 as an integer, 1500.0 as a double. The cast
    // drops the fraction, so 1.5 becomes 1, differs from 1.5 and is refused. The bounds are tested
    // first because casting a double outside the int64 range is undefined.
    if (v->is_int64()) {
      c.timeout = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      c.timeout = static_cast<std::int64_t>(v->as_uint64());
    } else if (v->is_double() && v->as_double() > -1e15 && v->as_double() < 1e15 &&
               v->as_double() == static_cast<double>(static_cast<std::int64_t>(v->as_double()))) {
      c.timeout = static_cast<std::int64_t>(v->as_double());
    } else {
      throw ConfigError("timeout: Input should be a valid integer");
    }
  }
  return c;
}

}  // namespace vexo::mcp
