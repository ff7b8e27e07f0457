#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router twilio_sms_router() {
  net::Router r("/twilio-sms");
  return r;
}

}  // namespace vexo::routers
