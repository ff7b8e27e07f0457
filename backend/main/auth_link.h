// Wires the account client into the lifespan's cloud link.
#pragma once

#include "main/cloud_link.h"

namespace vexo {

// Installs the account client's operations into `link`: configured and signed-in state, the
// stored tokens' load, the start-up JWT refresh, refresh_all_tokens and whether a JWT is held;
// and of the cloud-database client the worker settings, the organisation and the proxy check.
void install_auth_link(CloudLink& link);

}  // namespace vexo
