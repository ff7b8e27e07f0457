// The lifespan's shared parts: its timings, the scheduler and the background tasks (the
// deferred start-up and the loops). The steps live beside it: startup.cpp (the critical path),
// deferred.cpp (the deferred steps), cloud_loops.cpp (the loops), shutdown.cpp, path_env.cpp,
// and the signals in process_setup.cpp.
#include "main/lifespan.h"

#include <spdlog/spdlog.h>

#include "main/lifespan_internal.h"
#include "net/runtime.h"

namespace vexo {

using std::chrono::milliseconds;

LifespanTimings& lifespan_timings() {
  static LifespanTimings t;
  return t;
}

SchedulerManager& scheduler() {
  static SchedulerManager s;
  return s;
}

std::string seconds_text(milliseconds d) {
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

double seconds_between(std::chrono::system_clock::time_point a,
                       std::chrono::system_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The loop is created first, so that it outlives the timers these objects hold.
net::Task& deferred_task() {
  net::io();
  static net::Task t;
  return t;
}

// The background loops, stopped together.
net::TaskGroup& loops() {
  net::io();
  static net::TaskGroup g;
  return g;
}

void start_loop(const std::string& name, net::awaitable<void> body) {
  loops().start(name, std::move(body));
}

// Runs `cycle` every `interval` (read at each turn, so tests can shorten it) until cancelled;
// a failing cycle is logged as "<error_text>: <error>".
net::awaitable<void> run_loop(milliseconds LifespanTimings::*interval,
                              std::function<net::awaitable<void>()> cycle,
                              std::string error_text) {
  for (;;) {
    co_await net::sleep_for(lifespan_timings().sleep, lifespan_timings().*interval);
    co_await net::warn_on_failure(error_text, cycle());
  }
}

}  // namespace vexo
