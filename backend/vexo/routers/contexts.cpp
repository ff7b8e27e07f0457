#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router contexts_router() {
  net::Router r("/api/contexts");
  return r;
}

}  // namespace vexo::routers
