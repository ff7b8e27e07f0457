#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router documents_router() {
  net::Router r("/api/documents");
  return r;
}

}  // namespace vexo::routers
