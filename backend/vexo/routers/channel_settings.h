// A messaging setting changed at run time: the settings object is the caller's; this writes the
// children's environment and the env file.
#pragma once

#include <string>

#include "net/http.h"

namespace vexo::routers {

// Sets (or, with `unset_child`, removes) `key` in the children's environment and writes
// `key=value` into the env file off the loop. Throws what the env file write throws.
net::awaitable<void> store_channel_setting(std::string key, std::string value, bool unset_child);

}  // namespace vexo::routers
