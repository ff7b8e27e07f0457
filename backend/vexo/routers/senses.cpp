#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router senses_router() {
  net::Router r("");
  return r;
}

}  // namespace vexo::routers
