/*
 * Builds the router for /api/applications and returns it without routes.
 */
#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router applications_router() {
  net::Router r("/api/applications");
  return r;
}

}  // namespace vexo::routers
