#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router preview_router() {
  net::Router r("/api/preview");
  return r;
}

}  // namespace vexo::routers
