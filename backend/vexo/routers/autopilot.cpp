#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router autopilot_router() {
  net::Router r("/api/autopilot");
  return r;
}

}  // namespace vexo::routers
