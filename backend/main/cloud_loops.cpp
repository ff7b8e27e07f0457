// The cloud loops: wake detection, token refresh and the tunnel watchdog.
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "main/lifespan.h"
#include "main/lifespan_internal.h"
#include "net/runtime.h"
#include "net/task.h"
#include "vexo/config/settings.h"

namespace vexo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The checks run from setting to sign-in to token, so the log names the first condition that
// fails. The watchdog also comes through here when the tunnel task is dead.
void start_tunnel_if_ready() {
  auto& link = llm::cloud();
  if (!link.tunnel_is_configured()) {
    spdlog::info("Orbek tunnel disabled — ORBEK_TUNNEL_URL not set");
  } else if (!link.is_signed_in()) {
    spdlog::warn("Orbek tunnel skipped — Halvo not authenticated (will start after login)");
  } else if (!link.has_supabase_token()) {
    spdlog::warn("Orbek tunnel skipped — no Supabase token (will start after re-auth)");
  } else {
    link.start_tunnel();
  }
}

// ---- Loops ----

WakeDetector::WakeDetector() : last_(net::system_now()) {}

net::awaitable<void> WakeDetector::cycle() {
  const auto now = net::system_now();
  const auto gap = now - last_;
  // Moved on before the early return, so a gap seen while signed out is used up and sets off no
  // recovery at a later cycle.
  last_ = now;
  auto& link = llm::cloud();
  if (gap < kWakeGapThreshold || !link.is_signed_in()) co_return;

  // Fetched before the try because co_await is not allowed inside a catch handler, where the state
  // is needed.
  const auto cs = co_await asio::this_coro::cancellation_state;
  const auto& timings = lifespan_timings();
  spdlog::info("Wake detected ({:.0f}s gap), starting recovery",
               std::chrono::duration<double>(gap).count());
  auto delay = timings.wake_retry_delay;
  bool recovered = false;
  // The pause comes before each attempt and doubles even after a failed probe, since continue
  // still runs the increment: 3, 6, 12 and 24 s with the default timings.
  for (int attempt = 1; attempt <= kWakeRecoveryAttempts && !recovered; ++attempt, delay *= 2) {
    co_await net::sleep_for(timings.sleep, delay);
    if (!co_await link.probe(config::settings().HALVO_OAUTH_URL, timings.wake_probe_timeout)) {
      spdlog::info("Network not ready (attempt {}/{}), retrying in {}s", attempt,
                   kWakeRecoveryAttempts, seconds_text(delay * 2));
      continue;
    }
    try {
      const auto results = co_await link.refresh_all_tokens(true);
      // Both tokens must be valid to stop; a partial refresh uses up the attempt.
      if (results.all()) {
        spdlog::info("Wake recovery succeeded on attempt {}", attempt);
        recovered = true;
      } else {
        spdlog::warn("Wake refresh partial on attempt {}: {}", attempt, llm::to_string(results));
      }
    } catch (const std::exception& e) {
      // Cancellation is passed on, so that it ends the recovery and is not logged as a failed
      // attempt.
      if (net::cancelled(cs)) throw;
      spdlog::warn("Wake refresh attempt {} failed: {}", attempt, e.what());
    }
  }
  if (!recovered) spdlog::error("Wake recovery failed after all retries");
  // Reached after a failed recovery too: a database token still held is enough to restart the
  // tunnel.
  if (link.tunnel_is_configured()) {
    if (link.has_supabase_token()) {
      link.restart_tunnel();
      spdlog::info("Tunnel restarted after wake");
    } else {
      spdlog::warn(
          "Tunnel NOT restarted — no Supabase token available. Re-login required to restore "
          "tunnel.");
    }
  }
}

TokenRefresher::TokenRefresher() : last_(net::system_now()) {}

net::awaitable<void> TokenRefresher::cycle() {
  const auto now = net::system_now();
  const auto elapsed = now - last_;
  last_ = now;
  auto& link = llm::cloud();
  if (!link.is_signed_in()) co_return;
  const auto cs = co_await asio::this_coro::cancellation_state;
  try {
    // At the default 300 s interval a normal turn is unforced, while one coming 700 s after the
    // last is forced; exactly 600 s is not.
    const bool force = elapsed > kClockJumpThreshold;
    if (force) {
      spdlog::info("Clock jump detected ({:.0f}s elapsed), forcing token refresh",
                   std::chrono::duration<double>(elapsed).count());
    }
    const auto results = co_await link.refresh_all_tokens(force);
    if (!results.all()) spdlog::warn("Token refresh partial: {}", llm::to_string(results));
  } catch (const std::exception& e) {
    if (net::cancelled(cs)) throw;
    spdlog::warn("Token refresh loop error: {}", e.what());
  }
}

net::awaitable<void> tunnel_watchdog_cycle() {
  auto& link = llm::cloud();
  if (!link.tunnel_is_configured() || !link.is_signed_in()) co_return;
  const auto st = link.tunnel_status();
  if (!st.task_alive) {
    spdlog::warn("Tunnel watchdog: task is dead (exc={}), restarting",
                 st.task_failure.empty() ? "None" : st.task_failure);
    start_tunnel_if_ready();
    co_return;
  }
  if (st.connected) co_return;
  const double now = std::chrono::duration<double>(net::system_now().time_since_epoch()).count();
  // A last_connected of 0 yields 0 s, and the check below then skips the forced restart.
  const double since = st.last_connected > 0 ? now - st.last_connected : 0;
  spdlog::info("Tunnel watchdog: not connected, disconnected_for={:.0f}s task_alive=True", since);
  if (st.last_connected > 0 &&
      since > std::chrono::duration<double>(kTunnelForceRestartAfter).count()) {
    spdlog::warn("Tunnel watchdog: not connected for >5min, force-restarting");
    const auto cs = co_await asio::this_coro::cancellation_state;
    try {
      // The result is not looked at: the restart follows a partial or failed refresh too, while
      // cancellation is passed on.
      co_await link.refresh_all_tokens(true);
    } catch (const std::exception&) {
      if (net::cancelled(cs)) throw;
    }
    link.restart_tunnel();
  }
}

std::vector<std::string> running_loops() { return loops().running(); }

void stop_loops() { loops().cancel_all(); }

}  // namespace vexo
