#include "vexo/hub/event_socket.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router ws_router() {
  net::Router r("");
  add_event_socket_routes(r);
  return r;
}

}  // namespace vexo::routers
