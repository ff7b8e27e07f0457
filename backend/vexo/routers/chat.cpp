#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router chat_router() {
  net::Router r("");
  return r;
}

}  // namespace vexo::routers
