#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router mcp_router() {
  net::Router r("/mcp");
  return r;
}

}  // namespace vexo::routers
