/*
 * Turns pasted text into a server name and record by trying forms in turn: a JSON object, then an
 * http or https address, then a command line. Each JSON shape is reduced to one server object,
 * which is rebuilt as a small record holding just the accepted keys and passed through
 * MCPServerConfig::from_json, so the validation rules live in one place. The name comes from the
 * JSON if it gives one; otherwise it is derived from the address or the command line, or is plain
 * "server".
 */
#include "vexo/mcp/mcp_input.h"

#include <boost/json/parse.hpp>

#include "text/text.h"
#include "vexo/mcp/shell_words.h"

namespace vexo::mcp {

namespace json = boost::json;

namespace {

std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    // An IPv6 host holds colons of its own, so it is cut at the bracket: in [::1]:9000 the ']' is
    // at 4 and the three characters from 1 are ::1.
    const auto end = rest.find(']');
    return halvo::text::ascii_lower(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return halvo::text::ascii_lower(rest.substr(0, rest.find(':')));
}

// Gives at least one label, even for a host without dots, so name_from_url can read the first
// without a check.
std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    out.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// from_json reports ConfigError, but callers of parse_mcp_input are promised InputError; the
// message passes through unchanged.
MCPServerConfig validated(json::object o) {
  try {
    return MCPServerConfig::from_json(o);
  } catch (const ConfigError& e) {
    throw InputError(e.what());
  }
}

MCPServerConfig server_object(const std::string& name, const json::value& v) {
  if (!v.is_object()) throw InputShapeError("server config for '" + name + "' is not an object");
  const auto& o = v.as_object();
  json::object rec;
  // A usable command wins over a url. Keys not copied into rec, such as timeout and enabled, fall
  // back to their defaults.
  if (const auto* cmd = o.if_contains("command"); cmd && (cmd->is_string() || cmd->is_array())) {
    json::array words;
    if (cmd->is_string()) {
      words.emplace_back(cmd->as_string());
      if (const auto* args = o.if_contains("args")) {
        if (!args->is_array()) throw InputError("command: Input should be a valid list");
        // Args are copied unchecked; from_json refuses any that is not a string.
        for (const auto& a : args->as_array()) words.push_back(a);
      }
    } else {
      words = cmd->as_array();
    }
    rec["type"] = "stdio";
    rec["command"] = std::move(words);
    if (const auto* env = o.if_contains("env")) rec["env"] = *env;
    return validated(std::move(rec));
  }
  if (const auto* url = o.if_contains("url")) {
    const auto* type = o.if_contains("type");
    // An unknown type is replaced, not refused: "websocket" becomes "streamable_http".
    const bool known = type && type->is_string() && (type->as_string() == "sse" || type->as_string() == "streamable_http");
    rec["type"] = known ? type->as_string() : json::string("streamable_http");
    rec["url"] = *url;
    if (const auto* headers = o.if_contains("headers")) rec["headers"] = *headers;
    return validated(std::move(rec));
  }
  throw InputError("Cannot parse server config for '" + name + "'");
}

std::pair<std::string, MCPServerConfig> from_json_form(json::object o) {
  if (const auto* servers = o.if_contains("mcpServers")) {
    if (!servers->is_object()) throw InputShapeError("mcpServers is not an object");
    const auto& s = servers->as_object();
    if (s.empty()) throw InputError("mcpServers is empty");
    // Only the first server in the object is read; later ones are ignored.
    const auto& first = *s.begin();
    std::string name(first.key());
    return {name, server_object(name, first.value())};
  }
  const bool has_server = o.contains("command") || o.contains("url");
  if (o.contains("name") && has_server) {
    const json::value n = o.at("name");
    if (!n.is_string()) throw InputError("name: Input should be a valid string");
    std::string name(n.as_string());
    o.erase("name");
    return {name, server_object(name, o)};
  }
  if (has_server) {
    std::string name = "server";
    if (const auto* url = o.if_contains("url"); url && url->is_string()) name = name_from_url(url->as_string());
    return {name, server_object(name, o)};
  }
  throw InputError("Unrecognized JSON format");
}

}  // namespace

std::string name_from_url(std::string_view url) {
  const std::string host = url_host(url);
  if (host.empty()) return "server";
  const auto parts = labels(host);
  if (parts.size() >= 3 && (parts[0] == "mcp" || parts[0] == "api" || parts[0] == "www")) {
    return std::string(parts[1]);
  }
  return std::string(parts[0]);
}

std::string name_from_command(const std::vector<std::string>& words) {
  // A scoped package takes precedence wherever it stands: npx -y @scope/server-files /tmp gives
  // files, not npx.
  for (const auto& w : words) {
    if (!w.starts_with('@') || w.find('/') == std::string::npos) continue;
    std::string_view part = std::string_view(w).substr(w.rfind('/') + 1);
    if (part.starts_with("server-")) {
      part.remove_prefix(7);
    } else if (part.starts_with("mcp-")) {
      part.remove_prefix(4);
    }
    return std::string(part);
  }
  for (const auto& w : words) {
    if (w.starts_with('-')) continue;
    const auto slash = w.rfind('/');
    return slash == std::string::npos ? w : w.substr(slash + 1);
  }
  return "server";
}

std::pair<std::string, MCPServerConfig> parse_mcp_input(std::string_view input) {
  const std::string_view text = halvo::text::trim(input);
  if (text.empty()) throw InputError("Empty input");
  if (text.starts_with('{')) {
    json::error_code ec;
    json::value v = json::parse(text, ec);
    // Text that only looks like JSON is not an error here: {not json goes on to be split into the
    // command words {not and json.
    if (!ec && v.is_object()) return from_json_form(std::move(v.as_object()));
  }
  if (text.starts_with("http://") || text.starts_with("https://")) {
    MCPServerConfig c;
    c.type = "streamable_http";
    c.url = std::string(text);
    return {name_from_url(text), std::move(c)};
  }
  std::vector<std::string> words;
  try {
    words = split_command_line(text);
  } catch (const SplitError& e) {
    throw InputError(e.what());
  }
  if (words.empty()) throw InputError("Could not parse MCP input");
  MCPServerConfig c;
  c.type = "stdio";
  c.command = words;
  return {name_from_command(words), std::move(c)};
}

}  // namespace vexo::mcp
