#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router health_router() {
  net::Router r;
  r.get("/", [](net::Request&) -> net::awaitable<net::Response> {
    boost::json::object body;
    body["service"] = kAppTitle;
    body["version"] = kAppVersion;
    body["status"] = "healthy";
    body["time"] = utc_now_iso();
    co_return net::Response::json(body);
  });
  return r;
}

}  // namespace vexo::routers
