#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router discord_router() {
  net::Router r("/discord");
  return r;
}

}  // namespace vexo::routers
