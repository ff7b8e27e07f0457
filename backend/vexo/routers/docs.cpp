#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router docs_router() {
  net::Router r("/api/halvo/docs");
  return r;
}

}  // namespace vexo::routers
