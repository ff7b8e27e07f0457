/*
 * Reports on Node.js and installs it on request, both through the node manager, with the install's
 * outcome given in the JSON record.
 */
#include "vexo/coding/node_manager.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router dependencies_router() {
  net::Router r("/dependencies");

  r.get("/node", [](net::Request&) -> net::awaitable<net::Response> {
    const auto info = co_await coding::get_node_manager().get_info();
    co_return net::Response::json(info.to_json());
  });

  r.post("/node/install", [](net::Request&) -> net::awaitable<net::Response> {
    const auto info = co_await coding::get_node_manager().ensure_node();
    // Any status other than these three answers success false in the body.
    const bool success = info.status == "system" || info.status == "bundled" || info.status == "managed";
    // An error text takes precedence; otherwise version "20" from source "x" reads "Node.js 20
    // ready (x)".
    const std::string message = info.error ? *info.error
                                           : "Node.js " + info.version.value_or("") + " ready (" +
                                                 info.source.value_or("") + ")";
    co_return net::Response::json(
        boost::json::object{{"success", success}, {"info", info.to_json()}, {"message", message}});
  });

  return r;
}

}  // namespace vexo::routers
