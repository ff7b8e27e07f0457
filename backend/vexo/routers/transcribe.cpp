#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router transcribe_router() {
  net::Router r("/api");
  return r;
}

}  // namespace vexo::routers
