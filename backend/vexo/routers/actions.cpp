#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router actions_router() {
  net::Router r("/api/actions");
  return r;
}

}  // namespace vexo::routers
