// The backend's lifespan: the critical start-up path before serving, the deferred start-up
// task and its background loops once serving, and the ordered, bounded shutdown.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/sleep.h"
#include "net/task.h"
#include "vexo/agent/scheduler.h"
#include "vexo/llm/cloud.h"

namespace vexo {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kStartupErrorFileName = "startup_error.txt";

// Intervals and bounds of the lifespan; tests shorten them.
struct LifespanTimings {
  std::chrono::milliseconds tunnel_watchdog_interval{60'000};
  std::chrono::milliseconds token_refresh_interval{300'000};
  std::chrono::milliseconds wake_detection_interval{15'000};
  std::chrono::milliseconds session_cleanup_interval{1'800'000};
  // First pause of the wake recovery; doubled after each attempt.
  std::chrono::milliseconds wake_retry_delay{3'000};
  std::chrono::milliseconds wake_probe_timeout{5'000};
  // The whole shutdown, every step included: the desktop shell kills the process 5 s after
  // SIGTERM.
  std::chrono::milliseconds shutdown_budget{5'000};
  // The loops' waits between cycles and the wake recovery's pauses (empty: the loop's timer).
  net::SleepFn sleep;
};
// Thread: set by tests before the loop runs; read on the loop thread.
LifespanTimings& lifespan_timings();

// Measured on the wall clock (net::system_now()), which, unlike a monotonic clock, goes on
// while the machine sleeps.
inline constexpr std::chrono::seconds kTunnelForceRestartAfter{300};
inline constexpr std::chrono::seconds kClockJumpThreshold{600};  // twice the refresh interval
inline constexpr std::chrono::seconds kWakeGapThreshold{45};     // three detection intervals
inline constexpr int kWakeRecoveryAttempts = 4;
inline constexpr std::chrono::seconds kToolOutputMaxAge{604'800};  // 7 days

// ---- PATH (path_env.cpp) ----

// Puts the existing candidate folders that PATH lacks in front of it, in candidate order, in
// the process environment and the children's. Start-up only: it changes the process environment.
void enrich_path();
// The candidates: the default nvm version's bin folder (NVM_DIR, default ~/.nvm; its
// alias/default names the version) when it exists, then /usr/local/bin, /usr/local/sbin,
// /snap/bin and ~/.local/bin.
std::vector<std::filesystem::path> path_candidates(const std::string& home,
                                                   const std::string& nvm_dir);
std::string enriched_path(const std::string& path,
                          const std::vector<std::filesystem::path>& candidates);

// ---- Start-up (startup.cpp, deferred.cpp) ----

// The critical path, before serving: start-up log lines, PATH, data directories, the removal
// of an old startup_error.txt, the v2 migration, the database, the stored app settings, the
// document and project folders; then the stored account tokens when the account client is
// configured. On a failure it writes DATA_DIR/startup_error.txt ("<type>: <message>", an
// empty line, the trace of the steps), logs "Startup failed during DB/migration init: <type>:
// <message>" and rethrows: the server must not serve.
void startup_critical();

// The contents of startup_error.txt for a failure in the step that ends `steps`.
std::string startup_error_text(const std::exception& e, const std::vector<std::string>& steps);
using net::exception_type_name;

// One step of the deferred start-up. A guarded step's failure is logged as the warning
// "<guard>: <error>" and the next step runs; an unguarded step's failure ends the task.
struct DeferredStep {
  std::string name;
  std::string guard;  // empty: unguarded
  std::function<net::awaitable<void>()> run;
};

// The deferred steps in their order.
std::vector<DeferredStep> deferred_steps();
// Runs `steps` in order, logging "deferred[step]: enter <name>" / "exit <name>" at debug
// level, then "Deferred initialization complete".
net::awaitable<void> run_deferred(std::vector<DeferredStep> steps);
// Starts run_deferred(deferred_steps()) as a background task on net::io(); a failure that ends
// it is logged as "Task deferred_init failed: <type>: <message>".
void start_deferred();
void start_deferred(std::vector<DeferredStep> steps);
bool deferred_running();

// The process-wide job scheduler, started by the deferred start-up and stopped at shutdown.
// Thread: the loop thread only.
SchedulerManager& scheduler();

// BACKEND_PUBLIC_URL (or http://localhost:<BACKEND_PORT>) without trailing slashes, followed
// by /bluebubbles/inbound.
std::string bluebubbles_webhook_address();

// Deletes the plain files directly in `dir` modified more than kToolOutputMaxAge before
// `now`; subfolders and links are left alone; the first failure throws. Returns the count.
int cleanup_tool_outputs(const std::filesystem::path& dir,
                         std::chrono::system_clock::time_point now);

// ---- Loops (cloud_loops.cpp; each cycle logs its own failures, the loop goes on) ----

class WakeDetector {
 public:
  WakeDetector();  // the previous cycle is now
  // A gap of kWakeGapThreshold or more since the previous cycle while signed in: the
  // recovery (probe, forced token refresh, tunnel restart).
  net::awaitable<void> cycle();

 private:
  std::chrono::system_clock::time_point last_;
};

class TokenRefresher {
 public:
  TokenRefresher();
  // Refreshes all tokens when signed in, forced after a gap of more than kClockJumpThreshold.
  net::awaitable<void> cycle();

 private:
  std::chrono::system_clock::time_point last_;
};

// Restarts a dead tunnel task, and a tunnel disconnected for more than
// kTunnelForceRestartAfter since its last connection.
net::awaitable<void> tunnel_watchdog_cycle();

// Starts the tunnel when configured, signed in and holding a database token (logging why not
// otherwise).
void start_tunnel_if_ready();

// Names of the background loops that run ("tunnel_watchdog", "token_refresh",
// "wake_detection", "session_cleanup", "audio_cleanup").
std::vector<std::string> running_loops();
// Cancels every loop (tests, and a lifespan that starts again).
void stop_loops();

// ---- Shutdown (shutdown.cpp) ----

// Cancels the deferred start-up, emits the shutdown hook event, cancels the tunnel, stops the
// terminals, MCP servers, language servers, coding-agent server and browser session, stops the
// scheduler, disposes the database engine and kills the tracked subprocesses, then logs
// "Zarel shutdown complete". Each step has its share of lifespan_timings().shutdown_budget, so
// the whole sequence ends within it. A second call does nothing.
net::awaitable<void> shutdown();

// Lets a test run the lifespan again in the same process.
void reset_lifespan_for_tests();

}  // namespace vexo
