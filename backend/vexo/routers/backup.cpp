#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router backup_router() {
  net::Router r("/backup");
  return r;
}

}  // namespace vexo::routers
