#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router dependencies_router() {
  net::Router r("/dependencies");
  return r;
}

}  // namespace vexo::routers
