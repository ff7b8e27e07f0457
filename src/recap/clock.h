// Monotonic time helpers shared by the capture threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace halvo::recap {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
// Replaceable "now" so that time-driven logic can be stepped by tests.
using NowFn = std::function<Clock::time_point()>;

inline NowFn real_clock() {
  return [] { return Clock::now(); };
}

// Whole milliseconds of a non-negative span (seconds * 1000 + nanoseconds / 1e6); 0 if negative.
inline std::uint64_t span_ms(Clock::duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(d).count());
}

// Milliseconds since a process-wide anchor taken on first use; only differences are meaningful.
inline std::uint64_t monotonic_ms() {
  static const Clock::time_point anchor = Clock::now();
  return span_ms(Clock::now() - anchor);
}

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
inline std::uint32_t sat_inc(std::uint32_t a) {
  return a == std::numeric_limits<std::uint32_t>::max() ? a : a + 1;
}

// Exponential back-off: base * 2^min(attempt - 1, 7), capped.
inline std::uint64_t backoff_ms(std::uint32_t attempt, std::uint64_t base_ms,
                                std::uint64_t cap_ms) {
  std::uint32_t exp = attempt == 0 ? 0 : attempt - 1;
  if (exp > 7) exp = 7;
  std::uint64_t d = base_ms << exp;
  return d < cap_ms ? d : cap_ms;
}

}  // namespace halvo::recap
