#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router telegram_router() {
  net::Router r("/telegram");
  return r;
}

}  // namespace vexo::routers
