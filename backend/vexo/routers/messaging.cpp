// The outbound channels as the interface lists them.
#include "vexo/channels/messaging/registry.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router messaging_router() {
  net::Router r("/api/messaging");
  r.get("/channels", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(
        boost::json::object{{"channels", messaging::get_channel_registry().list_all()}});
  });
  return r;
}

}  // namespace vexo::routers
