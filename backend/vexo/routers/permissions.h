// The automation permission routes (GET /permissions/automation, POST …/test, POST …/fix) of
// one system: on macOS they probe the Accessibility and Automation grants and Chrome's
// JavaScript-from-Apple-Events option through osascript; elsewhere nothing gates the
// automation and they say so without probing.
#pragma once

#include "net/router.h"
#include "vexo/automation/platform.h"

namespace vexo::routers {

net::Router permissions_router(automation::Platform platform);

}  // namespace vexo::routers
