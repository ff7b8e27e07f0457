// The machine as the assistant's body: its vital signs sampled into one record, judged against
// fixed thresholds and written in French for the prompt; and the assistant's birth, the moment
// of its first run, kept in the data folder. A task of the start-up samples every 10 s off the
// loop (CPU over one second); prompts read the newest sample.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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
  // The full French Markdown block: machine, health, resources, energy, uptime, network.
  std::string format_for_context() const;
};

// Runs an outside program with an argument list for at most 5 s; its trimmed output, empty
// when it cannot run.
using RunProgram = std::function<std::string(const std::vector<std::string>& argv)>;

// Where a sample reads the machine: files below `root` (proc/stat, proc/meminfo, the DMI
// product name, sys/class/power_supply; the disk of `root`), the online probe's address, and
// the programs of the macOS and Windows machine types.
struct VitalsSource {
  std::filesystem::path root = "/";
  std::string online_probe = "1.1.1.1";
  RunProgram run;
};

// This machine: root "/", the probe VITALS_ONLINE_PROBE of the environment ("1.1.1.1"), the
// children's environment for the programs.
VitalsSource this_machine();

// The hardware model: on Darwin from system_profiler, on Windows from wmic, elsewhere the DMI
// product name below `root`; the host name when none results.
std::string machine_type(const std::string& os_name, const std::string& hostname,
                         const VitalsSource& src);

// The CPU counters of proc/stat below `root`.
struct CpuMark {
  bool valid = false;
  unsigned long long busy = 0, total = 0;
};
CpuMark read_cpu_mark(const std::filesystem::path& root);

// One sample with its health assessed. CPU use is the busy share since `before` (the sampler
// reads it one second earlier); 0 without it. Blocking: reads files and probes the route.
VitalSigns sample_vital_signs(const VitalsSource& src,
                              const std::optional<CpuMark>& before = std::nullopt);

// The newest sample of the background sampler; before its first, the rest read at once with
// CPU 0. Thread: loop.
VitalSigns get_vital_signs();
// Samples this machine every 10 s (CPU over one second) off the loop until cancelled.
boost::asio::awaitable<void> start_vitals_sampler();

// hostname, os_name, os_version, machine (architecture), processor (description).
std::map<std::string, std::string> get_system_identity();

// The birth time from DATA_DIR/.vexo_birth; a missing, unreadable or unparsable file is
// (re)written with the current UTC time ("🎂 Zarel is born! <time>" is logged).
std::chrono::system_clock::time_point get_vexo_birth();
std::chrono::system_clock::duration get_vexo_age();
// "5 minutes", "3h 12min", "1 jour et 4h", "12 jours", "1 mois et 15 jours", "2 ans et 2 mois".
std::string format_vexo_age();
std::string format_age(std::chrono::system_clock::duration age);

}  // namespace vexo::vitals
