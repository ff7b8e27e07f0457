#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router recap_ws_router() {
  net::Router r("");
  return r;
}

}  // namespace vexo::routers
