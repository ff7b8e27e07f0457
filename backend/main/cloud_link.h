// The cloud link (account client, cloud-database client, Orbek gateway and tunnel) as the
// lifespan uses it, behind replaceable functions. main installs the account client's and the
// tunnel's operations (install_auth_link, install_tunnel_link); without them the defaults
// stand: configured when HALVO_CLIENT_ID is set, never signed in, no token, no tunnel task.
// Tests install fakes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "net/http.h"

namespace vexo {

// What refresh_all_tokens reports: whether each refresh ended with a valid token.
struct TokenRefreshResults {
  bool oauth = false;
  bool supabase = false;
  bool all() const { return oauth && supabase; }
};

// {"oauth":true,"supabase":false}
std::string to_string(const TokenRefreshResults& r);

// The tunnel's module state, read by the loops at each cycle.
struct TunnelState {
  bool task_alive = false;
  std::string task_failure;  // the ended task's failure; empty for none
  bool connected = false;
  std::optional<std::chrono::system_clock::time_point> last_connected;
};

struct CloudLink {
  // Account client.
  std::function<bool()> is_configured;     // HALVO_CLIENT_ID not empty
  std::function<bool()> is_authenticated;  // an account access token is held
  std::function<void()> load_tokens_from_db;
  // True when the forced refresh brought a database JWT.
  std::function<net::awaitable<bool>()> refresh_supabase_token;
  std::function<net::awaitable<TokenRefreshResults>(bool force)> refresh_all_tokens;
  std::function<bool()> has_supabase_token;
  // Cloud-database client: ensures the worker settings, returns the organisation id.
  std::function<net::awaitable<std::string>()> ensure_worker_settings;
  std::function<bool()> is_orbek_proxy_available;
  // Tunnel.
  std::function<bool()> tunnel_is_configured;  // ORBEK_TUNNEL_URL not empty
  // ensure_tunnel_started with the account client's ensure_supabase_token as token source.
  std::function<void()> start_tunnel;
  std::function<void()> restart_tunnel;
  std::function<void()> cancel_tunnel;
  std::function<TunnelState()> tunnel_state;
  // Network readiness after a wake: a HEAD request to `url`; true when any answer came.
  std::function<net::awaitable<bool>(std::string url, std::chrono::milliseconds timeout)> probe;
};

// The process-wide link, holding the defaults until replaced.
// Thread: installed by main before the loop runs; used on the loop thread.
CloudLink& cloud_link();
// The defaults (the probe is a real HEAD request through net::http_client()).
CloudLink default_cloud_link();

}  // namespace vexo
