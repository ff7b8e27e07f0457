#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router recap_router() {
  net::Router r("/api/recap");
  return r;
}

}  // namespace vexo::routers
