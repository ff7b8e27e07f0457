#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router phone_analyze_router() {
  net::Router r("/api/phone");
  return r;
}

}  // namespace vexo::routers
