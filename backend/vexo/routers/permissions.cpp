#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router permissions_router() {
  net::Router r("");
  return r;
}

}  // namespace vexo::routers
