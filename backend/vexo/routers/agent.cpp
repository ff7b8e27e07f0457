#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router agent_router() {
  net::Router r("");
  return r;
}

}  // namespace vexo::routers
