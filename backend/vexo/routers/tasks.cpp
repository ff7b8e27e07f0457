#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router tasks_router() {
  net::Router r("/api/tasks");
  return r;
}

}  // namespace vexo::routers
