#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router project_data_router() {
  net::Router r("/api/projects");
  return r;
}

}  // namespace vexo::routers
