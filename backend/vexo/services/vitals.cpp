/*
 * Samples the Linux host through uname, statvfs, /proc and /sys, and keeps a birth time on disk
 * from which an age is worded. get_vital_signs lets one helper after another fill a VitalSigns
 * record and judges it last, since the verdict reads the finished figures. A source that cannot be
 * read mostly leaves the record's defaults standing instead of failing the sample. The CPU
 * counters of the previous sample are kept between calls without a lock, so sampling belongs to
 * one thread.
 */
#include "vexo/services/vitals.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/database/db_time.h"

namespace vexo::vitals {

namespace fs = std::filesystem;

namespace {

// Bytes in 1024^3, so the fields ending in _gb count binary gigabytes.
constexpr double kGiB = 1073741824.0;
// Any always-reachable internet address serves: connecting a UDP socket sends nothing, it
// only asks the kernel for the route (and so for the local address).
constexpr const char* kOnlineProbeAddress = "1.1.1.1";

// A file that cannot be opened reads as empty, so callers handle absent and blank alike. The
// stream is read to its end because /proc files report no useful size.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Rounds to the nearest whole number instead of cutting: 40.6 gives "41".
std::string whole(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// /proc/stat, read once per sample: the busy and total jiffies of all CPUs and the boot time.
struct ProcStat {
  // Stays false when no "cpu" line was found, which tells "no data" from counters of zero.
  bool cpu = false;
  unsigned long long busy = 0, total = 0;
  long long btime = -1;
};

ProcStat read_proc_stat() {
  ProcStat st;
  std::istringstream in(read_file("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    // Matches the line summed over all CPUs; the per-CPU lines have keys such as "cpu0".
    if (key == "cpu") {
      // Takes user to steal and stops before the guest columns, whose time is already counted in
      // user and nice. With 100 0 50 800 50 0 0 0 the total is 1000 and busy is 150.
      unsigned long long v[8] = {};
      for (auto& x : v) {
        if (!(fields >> x)) break;
      }
      for (auto x : v) st.total += x;
      st.busy = st.total - v[3] - v[4];  // idle and iowait
      st.cpu = true;
    } else if (key == "btime") {
      fields >> st.btime;
    }
  }
  return st;
}

// Compares the counters with those of the previous call and then stores them. Going from busy 300
// of 1000 to 350 of 1200 gives 50 of 200, or 25%. The stored values start at zero, so the first
// call covers the time since boot; two calls within one tick give 0.
double cpu_percent(const ProcStat& st) {
  static unsigned long long last_busy = 0, last_total = 0;
  if (!st.cpu) return 0.0;
  const unsigned long long d_total = st.total - last_total;
  // Busy is derived by subtraction and may step back a little; without the check the unsigned
  // difference would wrap to a huge number.
  const unsigned long long d_busy = st.busy >= last_busy ? st.busy - last_busy : 0;
  last_busy = st.busy;
  last_total = st.total;
  if (st.total == 0 || d_total == 0) return 0.0;
  const double p = 100.0 * static_cast<double>(d_busy) / static_cast<double>(d_total);
  return p > 100.0 ? 100.0 : p;
}

void memory(VitalSigns& v) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  unsigned long long kb = 0, total = 0, available = 0;
  bool have_available = false;
  std::string unit;
  while (in >> key >> kb) {
    // Eats the rest of the line, with or without a "kB" unit, so the next read starts at a key.
    std::getline(in, unit);
    if (key == "MemTotal:") total = kb;
    if (key == "MemAvailable:") {
      available = kb;
      have_available = true;
    }
  }
  if (total == 0 || !have_available) return;
  v.memory_total_gb = static_cast<double>(total) * 1024.0 / kGiB;
  // The cap keeps the unsigned subtraction from wrapping. With 16000000 kB in total and 4000000
  // available, usage is 75%.
  v.memory_usage = 100.0 * static_cast<double>(total - std::min(available, total)) / static_cast<double>(total);
}

// Free blocks include those reserved for root, available ones do not. Usage is therefore measured
// against what ordinary users can fill: with 100 in total, 10 free and 5 available, it is 90 / 95,
// about 94.7%.
void disk(VitalSigns& v) {
  struct statvfs st {};
  if (statvfs("/", &st) != 0) return;
  const double total = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
  const double free = static_cast<double>(st.f_bfree) * static_cast<double>(st.f_frsize);
  const double avail = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  const double used = total - free;
  v.disk_total_gb = total / kGiB;
  v.disk_usage = used + avail > 0 ? 100.0 * used / (used + avail) : 0.0;
}

// Takes the charge from the first battery that yields a number, and skips further batteries after
// that. External power counts as present when a battery examined reports "Charging" or "Full", or
// a mains supply is online. Without a charge the machine is taken to run on mains.
void battery(VitalSigns& v) {
  std::optional<double> charge;
  bool plugged = false;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/power_supply", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string type =
        halvo::text::trimmed(read_file(it->path() / "type"), halvo::text::kLineSpace);
    if (type == "Battery" && !charge) {
      const std::string cap =
          halvo::text::trimmed(read_file(it->path() / "capacity"), halvo::text::kLineSpace);
      if (!cap.empty()) {
        try {
          charge = std::stod(cap);
        } catch (...) {
        }
      }
      const std::string state =
          halvo::text::trimmed(read_file(it->path() / "status"), halvo::text::kLineSpace);
      if (state == "Charging" || state == "Full") plugged = true;
    } else if (type == "Mains" && halvo::text::trimmed(read_file(it->path() / "online"),
                                                       halvo::text::kLineSpace) == "1") {
      plugged = true;
    }
  }
  if (!charge) {
    v.battery_percent.reset();
    v.is_charging = false;
    v.power_source = "ac";
    return;
  }
  v.battery_percent = charge;
  v.is_charging = plugged;
  v.power_source = plugged ? "ac" : "battery";
}

// Needs the boot time from /proc/stat and leaves the fields alone without it. A wall clock set
// before the boot time gives 0, not a negative uptime.
void uptime(VitalSigns& v, const ProcStat& st) {
  if (st.btime < 0) return;
  const auto boot = std::chrono::system_clock::time_point(std::chrono::seconds(st.btime));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(net::system_now() - boot).count();
  v.boot_time = boot;
  v.uptime_seconds = secs > 0 ? secs : 0;
}

void online(VitalSigns& v) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  inet_pton(AF_INET, kOnlineProbeAddress, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    char buf[INET_ADDRSTRLEN] = "";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
        inet_ntop(AF_INET, &self.sin_addr, buf, sizeof buf)) {
      // Both fields are set together, so is_online holds exactly when local_ip is filled.
      v.is_online = true;
      v.local_ip = buf;
    }
  }
  ::close(fd);
}

}  // namespace

// Starts afresh on each call, so it can be repeated after the figures change. A critical issue
// overrides a stressed status, while a stressed one never lowers a critical status. Bounds are
// strict: a CPU at exactly 90 is stressed, not critical.
void VitalSigns::assess_health() {
  health_status = "healthy";
  health_issues.clear();
  auto critical = [&](const char* issue) {
    health_issues.emplace_back(issue);
    health_status = "critical";
  };
  auto stressed = [&](const char* issue) {
    health_issues.emplace_back(issue);
    if (health_status == "healthy") health_status = "stressed";
  };
  if (cpu_usage > 90) {
    critical("CPU très sollicité (>90%)");
  } else if (cpu_usage > 70) {
    stressed("CPU sous pression (>70%)");
  }
  if (memory_usage > 90) {
    critical("Mémoire presque saturée (>90%)");
  } else if (memory_usage > 80) {
    stressed("Mémoire sous pression (>80%)");
  }
  if (disk_usage > 95) {
    critical("Disque presque plein (>95%)");
  } else if (disk_usage > 85) {
    stressed("Espace disque limité (>85%)");
  }
  if (battery_percent && *battery_percent < 10 && !is_charging) {
    critical("Batterie critique (<10%)");
  } else if (battery_percent && *battery_percent < 20 && !is_charging) {
    stressed("Batterie faible (<20%)");
  }
  if (!is_online) stressed("Pas de connexion réseau");
}

std::string VitalSigns::get_health_emoji() const {
  if (health_status == "healthy") return "💚";
  if (health_status == "stressed") return "💛";
  if (health_status == "critical") return "❤️‍🩹";
  return "❓";
}

std::string VitalSigns::format_uptime() const {
  // Divisions drop the remainder: 3599 seconds read as "59 minutes".
  const long long s = uptime_seconds;
  if (s < 60) return std::to_string(s) + " secondes";
  if (s < 3600) return std::to_string(s / 60) + " minutes";
  if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "min";
  return std::to_string(s / 86400) + " jours, " + std::to_string((s % 86400) / 3600) + "h";
}

std::string VitalSigns::format_compact() const {
  std::string battery;
  if (battery_percent && *battery_percent != 0) battery = "🔋" + whole(*battery_percent) + "%";
  return get_health_emoji() + " CPU:" + whole(cpu_usage) + "% MEM:" + whole(memory_usage) + "% " +
         battery + " " + (is_online ? "🌐" : "📴") + " ⏱️" + format_uptime();
}

VitalSigns get_vital_signs() {
  VitalSigns v;
  utsname u{};
  if (uname(&u) == 0) {
    v.hostname = u.nodename;
    v.os_name = u.sysname;
    v.os_version = u.version;
  }
  // Boards without a real product name carry filler text here; the host name, set above from
  // uname, replaces it.
  const std::string model = halvo::text::trimmed(
      read_file("/sys/devices/virtual/dmi/id/product_name"), halvo::text::kLineSpace);
  const std::string low = halvo::text::ascii_lower(model);
  v.machine_type = model.empty() || low == "system product name" || low == "to be filled by o.e.m."
                       ? v.hostname
                       : model;
  const ProcStat st = read_proc_stat();
  v.cpu_usage = cpu_percent(st);
  memory(v);
  disk(v);
  battery(v);
  uptime(v, st);
  online(v);
  v.assess_health();
  return v;
}

std::chrono::system_clock::time_point get_vexo_birth() {
  const fs::path dir = config::settings().DATA_DIR;
  const fs::path file = dir / ".vexo_birth";
  std::error_code ec;
  const fs::path legacy = dir / ".kessa_birth";
  // Moves the old file only while the new one is absent, so an existing birth time is not
  // overwritten.
  if (!fs::exists(file, ec) && fs::is_regular_file(legacy, ec)) fs::rename(legacy, file, ec);
  if (fs::is_regular_file(file, ec)) {
    if (auto t =
            database::parse_iso8601(halvo::text::trimmed(read_file(file), halvo::text::kLineSpace)))
      return *t;
  }
  // To the microsecond, as the file holds it: the next read gives the same time.
  const auto now = std::chrono::floor<std::chrono::microseconds>(net::system_now());
  const std::string text = database::to_iso8601(now);
  fs::create_directories(dir, ec);
  const fs::path tmp = fs::path(file) += ".tmp";
  {
    // The block closes the stream, flushing the text before the rename puts the file in place in
    // one step.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, file, ec);
  if (ec) spdlog::warn("Cannot write {}: {}", file.string(), ec.message());
  spdlog::info("🎂 Zarel is born! {}", text);
  return now;
}

// The two reads have no fixed order, so on the first run the age may fall just below zero;
// format_age turns that into 0.
std::chrono::system_clock::duration get_vexo_age() { return net::system_now() - get_vexo_birth(); }

// Counts a month as 30 days and a year as 365. 400 days are 1 year with 35 days left, hence "1 an
// et 1 mois"; leftover days are dropped once years appear.
std::string format_age(std::chrono::system_clock::duration age) {
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (secs < 0) secs = 0;
  const long long days = secs / 86400;
  const long long rest = secs % 86400;
  const long long hours = rest / 3600;
  const long long minutes = (rest % 3600) / 60;
  if (days == 0) {
    if (hours == 0) return std::to_string(minutes) + " minutes";
    return std::to_string(hours) + "h " + std::to_string(minutes) + "min";
  }
  if (days == 1) return "1 jour et " + std::to_string(hours) + "h";
  if (days < 30) return std::to_string(days) + " jours";
  if (days < 365) return std::to_string(days / 30) + " mois et " + std::to_string(days % 30) + " jours";
  const long long years = days / 365;
  return std::to_string(years) + " an" + (years > 1 ? "s" : "") + " et " +
         std::to_string((days % 365) / 30) + " mois";
}

std::string format_vexo_age() { return format_age(get_vexo_age()); }

}  // namespace vexo::vitals
