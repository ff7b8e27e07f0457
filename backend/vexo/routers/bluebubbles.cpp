#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router bluebubbles_router() {
  net::Router r("/bluebubbles");
  return r;
}

}  // namespace vexo::routers
