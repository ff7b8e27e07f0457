#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router coding_router() {
  net::Router r("/coding");
  return r;
}

}  // namespace vexo::routers
