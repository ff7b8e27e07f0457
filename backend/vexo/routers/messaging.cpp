#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router messaging_router() {
  net::Router r("/api/messaging");
  return r;
}

}  // namespace vexo::routers
