/*
 * Offers one route that asks for the run of a given conversation to be cancelled and answers
 * whether there was one.
 */
#include <spdlog/spdlog.h>

#include "net/log_text.h"
#include "net/validate.h"
#include "vexo/agent/agent.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router chat_router() {
  net::Router r("");

  r.post("/chat/cancel", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"sequence_id", net::FieldType::String, true}});
    const std::string id(body.at("sequence_id").get_string());
    // Having nothing to cancel is a normal answer with its own status text, not an HTTP error.
    if (!cancel_run(id)) co_return net::Response::json({{"status", "no_active_run"}});
    spdlog::info("Cancel requested for {}", net::log_safe(id));
    co_return net::Response::json({{"status", "cancelled"}});
  });

  return r;
}

}  // namespace vexo::routers
