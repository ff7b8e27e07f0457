// Wires the cloud tunnel into the lifespan's cloud link and the sign-in routes' hooks.
#pragma once

#include "main/cloud_link.h"

namespace vexo {

// Installs the tunnel's start, restart, cancel and state into `link`, the tunnel's loop-back
// headers (local_auth_headers), and the tunnel operations of the sign-in client's hooks.
void install_tunnel_link(CloudLink& link);

}  // namespace vexo
