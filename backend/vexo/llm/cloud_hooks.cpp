/*
 * Supplies do-nothing defaults for the cloud link and keeps the single hook set that cloud_hooks()
 * returns by reference, so a member replaced there is seen by later callers.
 */
#include "vexo/llm/cloud_hooks.h"

#include "vexo/config/settings.h"

namespace vexo::llm {

CloudHooks default_cloud_hooks() {
  CloudHooks h;
  // Reads the settings at each call, not when the hooks are built.
  h.tunnel_is_configured = [] { return !config::settings().ORBEK_TUNNEL_URL.empty(); };
  h.restart_tunnel = [] {};
  h.stop_tunnel = []() -> net::awaitable<void> { co_return; };
  h.tunnel_status = [] {
    return boost::json::object{{"connected", false},
                               {"last_connected", nullptr},
                               {"task_alive", false},
                               {"consecutive_token_failures", 0}};
  };
  h.get_profile = []() -> net::awaitable<std::optional<boost::json::object>> {
    co_return std::nullopt;
  };
  return h;
}

CloudHooks& cloud_hooks() {
  static CloudHooks hooks = default_cloud_hooks();
  return hooks;
}

}  // namespace vexo::llm
