#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router tools_router() {
  net::Router r("/api/tools");
  return r;
}

}  // namespace vexo::routers
