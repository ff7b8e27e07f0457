// The agent protocol's routes: the manifest at the discovery path and under /api/agent, the
// action route behind the optional agent key, and the status.
#include "vexo/agent/agent_protocol.h"
#include "vexo/routers/routers.h"

#include "net/validate.h"

namespace vexo::routers {

namespace json = boost::json;

net::Router agent_router() {
  net::Router r("");
  // One handler serves both paths, so the discovery document and the copy under /api/agent cannot
  // differ.
  const auto serve_manifest = [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(agent_protocol::manifest());
  };
  r.get("/.well-known/agent.json", serve_manifest);
  r.get("/api/agent", serve_manifest);

  r.post("/api/agent/action", [](net::Request& req) -> net::awaitable<net::Response> {
    // The key is checked before the body is read, so a caller without access gets the refusal's
    // own status and detail, not a complaint about its body.
    if (auto refusal = agent_protocol::verify_agent_auth(req.header("Authorization"))) {
      co_return net::Response::error(refusal->status, std::string_view(refusal->detail));
    }
    // When parameters is left out it becomes an empty object; as_object() below relies on that,
    // since it throws on any other kind of value.
    const json::object body = net::validate_body(
        req, {{"action", net::FieldType::String, true},
              {"parameters", net::FieldType::Object, false, json::object{}, false},
              {"caller", net::FieldType::String, false}});
    co_return net::Response::json(co_await agent_protocol::execute_action(
        std::string(body.at("action").as_string()), body.at("parameters").as_object()));
  });

  r.get("/api/agent/status", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(agent_protocol::status_info());
  });
  return r;
}

}  // namespace vexo::routers
