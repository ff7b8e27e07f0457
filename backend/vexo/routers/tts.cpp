#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router tts_router() {
  net::Router r("/api/tts");
  return r;
}

}  // namespace vexo::routers
