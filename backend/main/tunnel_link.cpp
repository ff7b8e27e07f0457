/*
 * Fills the CloudLink callbacks with calls to the llm tunnel functions, so whoever holds the link
 * can drive and query the tunnel through it.
 */
#include "main/tunnel_link.h"

#include "vexo/llm/tunnel.h"
#include "vexo/routers/common.h"

namespace vexo {

void install_tunnel_link(CloudLink& link) {
  llm::tunnel_hooks().local_headers = [] { return local_auth_headers(); };
  llm::install_tunnel_hooks();
  link.tunnel_is_configured = [] { return llm::is_configured(); };
  link.start_tunnel = [] { llm::ensure_tunnel_started(llm::account_token_source()); };
  link.restart_tunnel = [] { llm::restart_tunnel(llm::account_token_source()); };
  link.cancel_tunnel = [] { llm::stop_tunnel(); };
  link.tunnel_state = [] {
    const auto s = llm::tunnel_status();
    TunnelState t;
    t.task_alive = s.task_alive;
    t.task_failure = s.task_failure;
    t.connected = s.connected;
    // Seconds as a double become a clock time point: 1.5 is 1.5 seconds after the clock's epoch.
    // Zero or less leaves the field at its default.
    if (s.last_connected > 0) {
      t.last_connected = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::duration<double>(s.last_connected)));
    }
    return t;
  };
}

}  // namespace vexo
