// The list of registered hooks.
#include "vexo/agent/hooks.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router hooks_router() {
  net::Router r("/api/hooks");
  r.get("/", [](net::Request&) -> net::awaitable<net::Response> {
    // The registry is read on each request, so hooks registered after the router was built are
    // listed too.
    co_return net::Response::json(boost::json::object{{"hooks", get_hook_registry().list_hooks()}});
  });
  return r;
}

}  // namespace vexo::routers
