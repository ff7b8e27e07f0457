#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router integrations_router() {
  net::Router r("/api/halvo");
  return r;
}

}  // namespace vexo::routers
