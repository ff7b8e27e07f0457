#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router skills_router() {
  net::Router r("/api/skills");
  return r;
}

}  // namespace vexo::routers
