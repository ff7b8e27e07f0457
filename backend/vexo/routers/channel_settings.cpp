/*
 * Changes the children's environment at once, then waits for the slower file write.
 */
#include "vexo/routers/channel_settings.h"

#include "net/runtime.h"
#include "vexo/config/child_env.h"
#include "vexo/config/env_file.h"

namespace vexo::routers {

net::awaitable<void> store_channel_setting(std::string key, std::string value, bool unset_child) {
  if (unset_child)
    config::unset_child_variable(key);
  else
    config::set_child_variable(key, value);
  // The parameters live in the coroutine frame, so these pointers hold until the offload ends.
  const std::string* k = &key;
  const std::string* v = &value;
  co_await net::offload([k, v] { config::persist_env_value(*k, *v); });
}

}  // namespace vexo::routers
