/*
 * Works out how long the process has been running and logs named moments of its start with that
 * time. The names already logged sit in a static set behind a mutex, so several threads may report
 * moments and a repeated name prints nothing.
 */
#include "framework/start_log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace halvo::fw {

long long ms_since_process_start() {
  // The process's start in clock ticks since boot (field 22 of its stat line), against the
  // boot clock now.
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view stat(buf, n);
  // The process name in field 2 may hold spaces and parentheses, so counting starts behind the
  // last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 > stat.size()) return -1;
  std::string_view rest = stat.substr(close + 2);  // field 3 onwards
  // Each round drops one field; after 19 rounds the text begins with field 22.
  for (int field = 3; field < 22; ++field) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return -1;
    rest.remove_prefix(sp + 1);
  }
  unsigned long long ticks = std::strtoull(std::string(rest.substr(0, rest.find(' '))).c_str(),
                                           nullptr, 10);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  // With 100 ticks a second, 12345 ticks are 123450 ms after boot; at 125000 ms now the result is
  // 1550. Multiplying before dividing keeps the fractions of a second.
  return now_ms - static_cast<long long>(ticks * 1000 / static_cast<unsigned long long>(hz));
}

void log_start_moment(std::string_view moment) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mutex);
  if (seen.contains(moment)) return;
  seen.emplace(moment);
  std::string line = "[HalvoPhone] start: " + std::string(moment) + " after " +
                     std::to_string(ms_since_process_start()) + " ms\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace halvo::fw
