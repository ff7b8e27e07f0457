// Quick actions (the `actions` router) beyond its routes.
#pragma once

#include <string>

namespace vexo::routers {

// A new action id: the Unix time in milliseconds in lower-case hex without leading zeros,
// then 8 lower-case hex characters from 4 bytes of the system's secure random source.
std::string new_action_id();

}  // namespace vexo::routers
