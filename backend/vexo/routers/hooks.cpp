#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router hooks_router() {
  net::Router r("/api/hooks");
  return r;
}

}  // namespace vexo::routers
