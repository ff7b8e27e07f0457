// The cloud tunnel: one outbound WebSocket to the tunnel service (<ORBEK_TUNNEL_URL>/ws/register)
// through which the cloud asks this machine to run a tool, describe itself or run a terminal
// command. Each request is answered by calling the backend's own tool routes on the loop-back
// address. The tunnel is one background task on the event loop that reconnects with back-off,
// detects stale and ghost connections, and is started, restarted and stopped by the lifespan
// and the sign-in routes.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "net/http.h"
#include "net/sleep.h"
#include "vexo/llm/cloud.h"

namespace vexo::llm {

// A fresh database JWT, or nothing.
using TokenSource = std::function<net::awaitable<std::optional<std::string>>()>;

// Intervals and limits, named so that tests can shorten them.
struct TunnelTimings {
  std::chrono::milliseconds initial_backoff{1'000};
  std::chrono::milliseconds max_backoff{15'000};
  std::chrono::milliseconds token_timeout{30'000};
  std::chrono::milliseconds no_token_pause{15'000};
  std::chrono::milliseconds refused_pause{15'000};
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds ping_interval{20'000};  // WebSocket pings, and the wait for a pong
  std::chrono::milliseconds pong_timeout{30'000};
  std::chrono::milliseconds stale_after{60'000};
  std::chrono::milliseconds health_interval{45'000};
  std::chrono::milliseconds health_timeout{10'000};
  std::chrono::milliseconds profile_timeout{10'000};
  std::chrono::milliseconds call_grace{10'000};  // added to a request's own time-out
  int token_failures_before_refresh = 10;
  int refusals_before_pause = 3;
  int ghost_after = 2;
  // Requests handled at once; more wait for a free slot, and beyond max_waiting_requests
  // waiting ones are answered at once with kTunnelBusy.
  int max_concurrent_requests = 8;
  int max_waiting_requests = 64;
  // The waits between connection attempts: back-off and pauses (empty: the loop's timer).
  net::SleepFn sleep;
};
// Thread: set by tests before the loop runs; read on the loop thread.
TunnelTimings& tunnel_timings();

inline constexpr const char* kTunnelBusy = "Error: too many tunnel requests at once, try again";

// What a tunnel task reaches outside itself, given at its start.
struct TunnelPeer {
  TokenSource token;  // a fresh database JWT, or nothing
  // Refreshes every token of the account (forced); failures are the peer's to log.
  std::function<net::awaitable<void>()> force_refresh = []() -> net::awaitable<void> { co_return; };
  std::string local_base_url;  // the backend's own routes: "http://127.0.0.1:<BACKEND_PORT>"
  std::map<std::string, std::string> local_headers;  // their per-launch token header
};

// ORBEK_TUNNEL_URL is set.
bool is_configured();
// Starts a tunnel task when none is running; true when it started one now.
bool ensure_tunnel_started(TunnelPeer peer);
// Asks a running task to stop (not awaited) and starts a new one at once.
void restart_tunnel(TunnelPeer peer);
// Asks a running task to stop and forgets it.
void stop_tunnel();

TunnelStatus tunnel_status();

}  // namespace vexo::llm
