#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router artifacts_router() {
  net::Router r("/api/artifacts");
  return r;
}

}  // namespace vexo::routers
