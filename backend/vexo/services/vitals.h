// The machine as the assistant's body: its vital signs sampled into one record, judged against
// fixed thresholds and written in French for the prompt; and the assistant's birth, the moment
// of its first run, kept in the data folder. Loop thread only; sampling reads a few files of
// /proc and /sys and takes well under a millisecond.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vexo::vitals {

struct VitalSigns {
  std::string hostname;
  std::string os_name;
  std::string os_version;
  std::string machine_type;
  double cpu_usage = 0.0;
  double memory_usage = 0.0;
  double memory_total_gb = 0.0;
  double disk_usage = 0.0;
  double disk_total_gb = 0.0;
  std::optional<double> battery_percent;
  bool is_charging = false;
  std::string power_source = "unknown";  // "ac", "battery" or "unknown"
  long long uptime_seconds = 0;
  std::optional<std::chrono::system_clock::time_point> boot_time;
  bool is_online = false;
  std::string local_ip;
  std::string health_status = "healthy";  // "healthy", "stressed" or "critical"
  std::vector<std::string> health_issues;

  // Sets health_status and health_issues from the figures.
  void assess_health();
  // 💚 healthy, 💛 stressed, ❤️‍🩹 critical, ❓ otherwise.
  std::string get_health_emoji() const;
  // "59 secondes", "12 minutes", "3h 5min", "2 jours, 4h".
  std::string format_uptime() const;
  // "💚 CPU:12% MEM:40% 🔋80% 🌐 ⏱️3h 5min" (no battery part without a charge).
  std::string format_compact() const;
};

// A fresh sample with its health assessed. CPU use is the share of busy time since the
// previous sample (since boot for the first), so that no sample waits on the loop.
VitalSigns get_vital_signs();

// The birth time from DATA_DIR/.vexo_birth; a missing, unreadable or unparsable file is
// (re)written with the current UTC time ("🎂 Zarel is born! <time>" is logged).
std::chrono::system_clock::time_point get_vexo_birth();
std::chrono::system_clock::duration get_vexo_age();
// "5 minutes", "3h 12min", "1 jour et 4h", "12 jours", "1 mois et 15 jours", "2 ans et 2 mois".
std::string format_vexo_age();
std::string format_age(std::chrono::system_clock::duration age);

}  // namespace vexo::vitals
