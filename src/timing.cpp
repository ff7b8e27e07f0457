/*
 * Supplies the supervisor's intervals: defaults, overridden in debug builds from an environment
 * variable. The specification is cut at commas, and each usable item is written through a table of
 * names and member pointers. A new interval needs a table row to be overridable.
 */
#include "timing.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace halvo::shell {

Intervals apply_overrides(Intervals base, std::string_view spec) {
  struct Field {
    std::string_view name;
    Millis Intervals::*member;
  };
  static constexpr Field kFields[] = {
      {"watchdog_initial_delay", &Intervals::watchdog_initial_delay},
      {"watchdog_period", &Intervals::watchdog_period},
      {"watchdog_slow_period", &Intervals::watchdog_slow_period},
      {"kill_grace", &Intervals::kill_grace},
      {"reclaim_term_wait", &Intervals::reclaim_term_wait},
      {"reclaim_kill_wait", &Intervals::reclaim_kill_wait},
      {"reap_wait", &Intervals::reap_wait},
      {"ready_connect_timeout", &Intervals::ready_connect_timeout},
      {"ready_retry_pause", &Intervals::ready_retry_pause},
  };
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    // Emptying the rest after the last item ends the loop; a trailing comma does the same.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = item.substr(0, eq);
    std::string_view number = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    // The whole value must be a non-negative number in range, so "5s", "-1" and an empty value
    // leave the field alone.
    if (ec != std::errc() || end != number.data() + number.size() || ms < 0) continue;
    for (const Field& f : kFields) {
      // When a name is repeated, the later value wins.
      if (f.name == name) base.*(f.member) = Millis(ms);
    }
  }
  return base;
}

const Intervals& intervals() {
  // Initialized on the first call, so later changes to the environment have no effect.
  static const Intervals value = [] {
    Intervals v;
#ifndef NDEBUG
    if (const char* spec = std::getenv("HALVO_PHONE_TEST_INTERVALS")) v = apply_overrides(v, spec);
#endif
    return v;
  }();
  return value;
}

}  // namespace halvo::shell
