#include "vexo/agent/agent_context.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace vexo {

namespace {

std::string iso_time(std::chrono::system_clock::time_point t, bool local, bool always_micros) {
  using namespace std::chrono;
  const auto floor_secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - floor_secs).count();
  const time_t tt = system_clock::to_time_t(floor_secs);
  tm parts{};
  if (local) {
    localtime_r(&tt, &parts);
  } else {
    gmtime_r(&tt, &parts);
  }
  const long off = local ? parts.tm_gmtoff : 0;
  char frac[24] = "";
  if (always_micros || micros != 0) {
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%s%c%02ld:%02ld",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec, frac, off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return buf;
}

}  // namespace

std::string local_iso_time(std::chrono::system_clock::time_point t) {
  return iso_time(t, true, false);
}

std::string utc_iso_time(std::chrono::system_clock::time_point t) {
  return iso_time(t, false, false);
}

}  // namespace vexo
