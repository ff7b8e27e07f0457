#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router twilio_voice_router() {
  net::Router r("/twilio-voice");
  return r;
}

}  // namespace vexo::routers
