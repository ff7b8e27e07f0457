#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router recurring_tasks_router() {
  net::Router r("/api/recurring-tasks");
  return r;
}

}  // namespace vexo::routers
