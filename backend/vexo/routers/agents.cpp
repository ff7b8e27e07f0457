#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router agents_router() {
  net::Router r("/api/agents");
  return r;
}

}  // namespace vexo::routers
