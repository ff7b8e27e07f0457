#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router notes_router() {
  net::Router r("/api/notes");
  return r;
}

}  // namespace vexo::routers
