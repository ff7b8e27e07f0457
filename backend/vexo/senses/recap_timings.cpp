#include "vexo/senses/recap_timings.h"

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "net/sleep.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

namespace vexo::senses {

namespace {

double uniform_draw() {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Millis scaled(Millis d, double factor) {
  return Millis{std::max<long long>(1, std::llround(static_cast<double>(d.count()) * factor))};
}

}  // namespace

void RecapTimings::scale(double factor) {
  for (Millis* d : {&system_connect_delay, &stall_threshold, &stall_check, &reconnect_jitter,
                    &inbound_idle_limit, &recent_push_window, &watchdog_period, &task_stop_wait,
                    &ping_interval, &pong_timeout, &connect_timeout}) {
    *d = scaled(*d, factor);
  }
  for (auto& d : reconnect_backoff) d = scaled(d, factor);
}

RecapTimings& recap_timings() {
  static RecapTimings t = [] {
    RecapTimings r;
    r.uniform = uniform_draw;
    if (const char* raw = std::getenv("HALVO_RECAP_TIME_SCALE"); raw && *raw) {
      char* end = nullptr;
      const double f = std::strtod(raw, &end);
      if (end && *end == '\0' && f > 0 && f <= 1000) {
        r.scale(f);
        spdlog::info("Recap stream intervals scaled by {}", f);
      } else {
        spdlog::warn("HALVO_RECAP_TIME_SCALE ignored: not a factor above 0: {}", raw);
      }
    }
    return r;
  }();
  return t;
}

boost::asio::awaitable<void> recap_sleep(std::chrono::steady_clock::duration d) {
  co_await net::sleep_for(recap_timings().sleep, d);
}

std::chrono::duration<double> reconnect_delay(const RecapTimings& t, int failures, double u) {
  const auto i = static_cast<std::size_t>(std::clamp(failures, 0, 6));
  using secs = std::chrono::duration<double>;
  return secs(t.reconnect_backoff[i]) + secs(t.reconnect_jitter) * u;
}

}  // namespace vexo::senses
