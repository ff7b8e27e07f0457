// A UTC time written with a strftime form ("%H:%M:%S", "%Y%m%d_%H%M%S"), whatever the local
// zone and locale.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace vexo::utils {

inline std::string utc_text(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[128];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

}  // namespace vexo::utils
