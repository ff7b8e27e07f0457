#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router snapshots_router() {
  net::Router r("/snapshots");
  return r;
}

}  // namespace vexo::routers
