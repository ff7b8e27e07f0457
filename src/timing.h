// Every interval of the backend supervisor, by name. Builds with debug assertions let tests
// shorten them through HALVO_PHONE_TEST_INTERVALS ("name=milliseconds,..."), read once.
#pragma once

#include <chrono>
#include <string_view>

namespace halvo::shell {

using Millis = std::chrono::milliseconds;

struct Intervals {
  Millis watchdog_initial_delay{30'000};
  Millis watchdog_period{15'000};
  Millis watchdog_slow_period{60'000};
  Millis kill_grace{5'000};
  Millis reclaim_term_wait{500};
  Millis reclaim_kill_wait{300};
  Millis reap_wait{500};
  Millis ready_connect_timeout{500};
  Millis ready_retry_pause{500};
};

inline constexpr int kReadyAttempts = 60;
inline constexpr int kWatchdogDeadProbes = 4;
inline constexpr int kWatchdogSlowAfterFailedRestarts = 3;

// The intervals in force: the defaults, with the test overrides applied once.
const Intervals& intervals();
// Applies "name=ms,name=ms" to `base`; unknown names and bad numbers are skipped.
Intervals apply_overrides(Intervals base, std::string_view spec);

}  // namespace halvo::shell
