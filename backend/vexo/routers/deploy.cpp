#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router deploy_router() {
  net::Router r("/explore");
  return r;
}

}  // namespace vexo::routers
