#include "vexo/routers/applications/concerns.h"

namespace vexo::routers::applications {

net::Router git_routes() { return net::Router(); }

}  // namespace vexo::routers::applications
