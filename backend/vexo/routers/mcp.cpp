// /mcp: the configured MCP servers: their status, adding, removing and restarting one, and
// reading what a user pastes into a server record.
#include "net/validate.h"
#include "vexo/mcp/mcp_input.h"
#include "vexo/mcp/mcp_manager.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

namespace json = boost::json;

// Builds the /mcp routes over the shared MCP manager. Each handler reads its input from the body
// or the path, hands the work to the manager and answers with the server's name and the outcome.
// Parsing pasted input is the exception: it only returns a config for the caller to look at, and
// adding that server takes a separate POST to /servers.
net::Router mcp_router() {
  net::Router r("/mcp");

  r.get("/servers", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json({{"servers", mcp::get_mcp_manager().get_servers_status()}});
  });

  r.post("/servers", [](net::Request& req) -> net::awaitable<net::Response> {
    // Only the name is required. The defaults describe a stdio server, and url alone defaults to
    // null.
    auto body = net::validate_body(req, {
                                            {"name", net::FieldType::String, true},
                                            {"type", net::FieldType::String, false, "stdio", false},
                                            {"command", net::FieldType::Array, false, json::array{}, false},
                                            {"env", net::FieldType::Object, false, json::object{}, false},
                                            {"url", net::FieldType::String, false, nullptr, true},
                                            {"headers", net::FieldType::Object, false, json::object{}, false},
                                            {"enabled", net::FieldType::Bool, false, true, false},
                                            {"timeout", net::FieldType::Int, false, 30000, false},
                                        });
    std::string name(body.at("name").as_string());
    // The name is the key under which the manager files the server, not part of its record, so it
    // is taken out before the rest is read as a config.
    body.erase("name");
    // A record that does not validate (a type outside the three) fails the request.
    mcp::MCPServerConfig cfg = mcp::MCPServerConfig::from_json(body);
    // The config is moved away here and must not be read afterwards; the name is passed unmoved
    // because the reply still needs it.
    std::string status = co_await mcp::get_mcp_manager().add_server(name, std::move(cfg));
    co_return net::Response::json({{"name", name}, {"status", status}});
  });

  r.post("/servers/parse", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {
                                            {"input", net::FieldType::String, true},
                                            {"token", net::FieldType::String, false, nullptr, true},
                                        });
    std::pair<std::string, mcp::MCPServerConfig> parsed;
    // Input that cannot be read is an expected result, so its message goes back in an "error"
    // field instead of failing the request.
    std::string error;
    try {
      parsed = mcp::parse_mcp_input(body.at("input").as_string());
    } catch (const mcp::InputError& e) {
      error = e.what();
    }
    if (!error.empty()) co_return net::Response::json({{"error", error}});
    // These names refer into `parsed`, so the header set below ends up in the config that is
    // returned.
    auto& [name, cfg] = parsed;
    const auto& token = body.at("token");
    // A token only makes sense for the two types that use HTTP headers; for a stdio server it is
    // ignored. An absent or empty token leaves the headers as parsed, and a given one replaces any
    // Authorization value found in the input.
    if (token.is_string() && !token.as_string().empty() && (cfg.type == "sse" || cfg.type == "streamable_http")) {
      cfg.headers["Authorization"] = "Bearer " + std::string(token.as_string());
    }
    co_return net::Response::json({{"name", name}, {"config", cfg.to_json()}});
  });

  r.del("/servers/{name}", [](net::Request& req) -> net::awaitable<net::Response> {
    std::string name = req.path_param("name");
    // The reply repeats the requested name and does not tell whether such a server was configured.
    co_await mcp::get_mcp_manager().remove_server(name);
    co_return net::Response::json({{"removed", name}});
  });

  r.post("/servers/{name}/restart", [](net::Request& req) -> net::awaitable<net::Response> {
    std::string name = req.path_param("name");
    std::string status = co_await mcp::get_mcp_manager().restart_server(name);
    co_return net::Response::json({{"name", name}, {"status", status}});
  });

  return r;
}

}  // namespace vexo::routers
