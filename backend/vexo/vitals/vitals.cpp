/*
 * Samples a machine from kernel files and system calls, rates the figures and writes them in
 * French. A sample starts from default values; each helper fills its own fields and leaves them
 * alone when its source fails, and the rating comes last because it reads them all. The sampler
 * coroutine takes a CPU mark, waits, samples on an offloaded call and stores the result in a
 * static slot that prompts read on the loop thread. Separately, the birth time is loaded from the
 * data folder or created there, and ages are worded from it.
 */
#include "vexo/vitals/vitals.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/database/db_time.h"
#include "vexo/services/process.h"
#include "vexo/utils/utc_text.h"

namespace vexo::vitals {

namespace fs = std::filesystem;

namespace {

constexpr double kGiB = 1073741824.0;

// The bytes of a file, at most 1 MiB; empty when it cannot be read. A folder fails its read,
// and a pipe opened without waiting gives nothing, so no check of the file comes first.
std::string read_file(const fs::path& p) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of child programs.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "";
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before any byte arrives; that is not the end of the file, so
    // the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() >= (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

std::string trimmed_file(const fs::path& p) {
  return halvo::text::trimmed(read_file(p), halvo::text::kLineSpace);
}

std::string whole(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// fs::path("/") / "proc/stat" without leaving the root for an absolute part.
fs::path under(const fs::path& root, std::string_view rel) { return root / fs::path(rel); }

// The busy and total jiffies of all CPUs and the boot time, from proc/stat.
struct ProcStat {
  bool cpu = false;
  unsigned long long busy = 0, total = 0;
  long long btime = -1;
};

// The unsigned number at the start of `s` after blanks, and what follows it; nothing when none.
std::optional<unsigned long long> next_number(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

// The rest of the line of `text` that starts with `key`; nothing when no line does.
std::optional<std::string_view> line_after(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    // The min turns "no line feed found" into the end of the text, so a last line without one is
    // still examined.
    const std::size_t eol = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, eol - at);
    if (line.starts_with(key)) return line.substr(key.size());
    at = eol + 1;
  }
  return std::nullopt;
}

ProcStat read_proc_stat(const fs::path& root) {
  ProcStat st;
  const std::string text = read_file(under(root, "proc/stat"));
  // The blank in the key matters: it picks the line summed over all CPUs and passes over "cpu0",
  // "cpu1" and so on.
  if (auto cpu = line_after(text, "cpu ")) {
    // The columns are user, nice, system, idle, iowait, irq, softirq and steal. The guest columns
    // after them are left out because Linux already counts guest time in user and nice. Columns
    // missing from a shorter line stay 0.
    unsigned long long v[8] = {};
    for (auto& x : v) {
      const auto n = next_number(*cpu);
      if (!n) break;
      x = *n;
    }
    for (auto x : v) st.total += x;
    st.busy = st.total - v[3] - v[4];  // idle and iowait
    st.cpu = true;
  }
  if (auto btime = line_after(text, "btime ")) {
    if (const auto n = next_number(*btime)) st.btime = static_cast<long long>(*n);
  }
  return st;
}

// Busy share of the jiffies between two readings, in percent. Busy going from 1000 to 1037 while
// the total goes from 10000 to 10100 gives 37. It is 0 when a reading is missing or the total has
// not grown, which also rules out a division by zero.
double cpu_between(const ProcStat& a, const ProcStat& b) {
  if (!a.cpu || !b.cpu || b.total <= a.total) return 0.0;
  const unsigned long long d_total = b.total - a.total;
  // The counters are unsigned, so a busy count that fell would wrap to a huge difference; it
  // counts as 0 instead.
  const unsigned long long d_busy = b.busy >= a.busy ? b.busy - a.busy : 0;
  const double p = 100.0 * static_cast<double>(d_busy) / static_cast<double>(d_total);
  // If the idle or iowait count drops between readings, busy can grow by more than the total,
  // hence the cap.
  return p > 100.0 ? 100.0 : p;
}

void memory(VitalSigns& v, const fs::path& root) {
  const std::string text = read_file(under(root, "proc/meminfo"));
  auto kb = [&](std::string_view key) -> std::optional<unsigned long long> {
    auto rest = line_after(text, key);
    return rest ? next_number(*rest) : std::nullopt;
  };
  const auto total = kb("MemTotal:");
  const auto available = kb("MemAvailable:");
  // Both lines are needed; otherwise the memory figures stay at 0, which raises no health issue.
  if (!total || *total == 0 || !available) return;
  v.memory_total_gb = static_cast<double>(*total) * 1024.0 / kGiB;
  // Capping the available amount at the total keeps the unsigned subtraction from wrapping. With
  // 16777216 kB in total and 8388608 kB available the usage is 50 %.
  v.memory_usage = 100.0 * static_cast<double>(*total - std::min(*available, *total)) / static_cast<double>(*total);
}

void disk(VitalSigns& v, const fs::path& root) {
  struct statvfs st {};
  if (statvfs(root.c_str(), &st) != 0) return;
  const double total = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
  const double free = static_cast<double>(st.f_bfree) * static_cast<double>(st.f_frsize);
  const double avail = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  const double used = total - free;
  v.disk_total_gb = total / kGiB;
  // f_bfree includes the blocks reserved for privileged users and f_bavail does not, so usage is
  // measured against what ordinary users can fill. With 100 blocks, 10 free and 5 available, 90 /
  // 95 gives 94.7 %. An empty file system gives 0 instead of a division by zero.
  v.disk_usage = used + avail > 0 ? 100.0 * used / (used + avail) : 0.0;
}

void battery(VitalSigns& v, const fs::path& root) {
  std::optional<double> charge;
  bool plugged = false;
  std::error_code ec;
  // A missing folder sets `ec`, so the loop body never runs and the machine counts as one without
  // a battery.
  for (fs::directory_iterator it(under(root, "sys/class/power_supply"), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string type = trimmed_file(it->path() / "type");
    // The first battery with a readable charge gives the percentage. One whose capacity is empty
    // or not a number leaves `charge` unset, and the next battery is tried.
    if (type == "Battery" && !charge) {
      const std::string cap = trimmed_file(it->path() / "capacity");
      if (!cap.empty()) {
        try {
          charge = std::stod(cap);
        } catch (...) {
        }
      }
      const std::string state = trimmed_file(it->path() / "status");
      if (state == "Charging" || state == "Full") plugged = true;
    } else if (type == "Mains" && trimmed_file(it->path() / "online") == "1") {
      plugged = true;
    }
  }
  // Without a charge the machine is taken to run on mains, and `is_charging` stays false whatever
  // the supplies reported.
  if (!charge) {
    v.battery_percent.reset();
    v.is_charging = false;
    v.power_source = "ac";
    return;
  }
  v.battery_percent = charge;
  // True whenever outside power is present, so also for a full battery or an online mains supply,
  // not just while the charge rises.
  v.is_charging = plugged;
  v.power_source = plugged ? "ac" : "battery";
}

void uptime(VitalSigns& v, const ProcStat& st) {
  if (st.btime < 0) return;
  const auto boot = std::chrono::system_clock::time_point(std::chrono::seconds(st.btime));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(net::system_now() - boot).count();
  v.boot_time = boot;
  // A wall clock set earlier than the boot time would give a negative span, which is shown as 0.
  v.uptime_seconds = secs > 0 ? secs : 0;
}

// Connecting a UDP socket sends nothing: it only asks the kernel for the route, and so for the
// local address.
void online(VitalSigns& v, const std::string& probe) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  if (inet_pton(AF_INET, probe.c_str(), &to.sin_addr) != 1) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Success means that the kernel has a route and a local address for the probe, not that the
  // probe answers. The port has no effect on this, as no packet leaves.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    char buf[INET_ADDRSTRLEN] = "";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
        inet_ntop(AF_INET, &self.sin_addr, buf, sizeof buf)) {
      v.is_online = true;
      v.local_ip = buf;
    }
  }
  ::close(fd);
}

std::string bar(double percent) {
  // The fraction is cut off, not rounded: 37 % fills three blocks, 95 % fills nine, and only 100 %
  // fills all ten.
  int filled = static_cast<int>(percent * 10 / 100);
  filled = std::clamp(filled, 0, 10);
  std::string out;
  for (int i = 0; i < filled; ++i) out += "█";
  for (int i = filled; i < 10; ++i) out += "░";
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The newest sample of the sampler (loop thread).
std::optional<VitalSigns>& cached_sample() {
  static std::optional<VitalSigns> v;
  return v;
}

}  // namespace

// Starts from a clean state, so it can be called again after the figures change. Issues are listed
// in the order of the checks: CPU, memory, disk, battery, network. All bounds are strict: a CPU at
// exactly 90 % is stressed, not critical.
void VitalSigns::assess_health() {
  health_status = "healthy";
  health_issues.clear();
  auto critical = [&](const char* issue) {
    health_issues.emplace_back(issue);
    health_status = "critical";
  };
  auto stressed = [&](const char* issue) {
    health_issues.emplace_back(issue);
    // Raises the status only from "healthy", so a mild issue found after a critical one cannot
    // lower it.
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
  const long long s = uptime_seconds;
  if (s < 60) return std::to_string(s) + " secondes";
  if (s < 3600) return std::to_string(s / 60) + " minutes";
  if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "min";
  return std::to_string(s / 86400) + " jours, " + std::to_string((s % 86400) / 3600) + "h";
}

std::string VitalSigns::format_compact() const {
  std::string battery;
  // A missing charge and a charge of 0 both leave this part empty; the blanks around it remain, so
  // the line then has two in a row.
  if (battery_percent && *battery_percent != 0) battery = "🔋" + whole(*battery_percent) + "%";
  return get_health_emoji() + " CPU:" + whole(cpu_usage) + "% MEM:" + whole(memory_usage) + "% " +
         battery + " " + (is_online ? "🌐" : "📴") + " ⏱️" + format_uptime();
}

std::string VitalSigns::format_for_context() const {
  std::vector<std::string> l = {"## 💓 Signes Vitaux (Mon Corps)", ""};
  // Records that never went through machine_type() have an empty model, so the host name stands
  // in.
  l.push_back("**Machine:** " + (machine_type.empty() ? hostname : machine_type));
  l.push_back("**OS:** " + os_name + " " + os_version);
  l.emplace_back();
  l.push_back("### " + get_health_emoji() + " État de santé: **" + upper(health_status) + "**");
  // Only the first three issues are shown. As they follow the order of the checks and not
  // severity, battery and network issues are the ones dropped.
  for (std::size_t i = 0; i < health_issues.size() && i < 3; ++i) l.push_back("  ⚠️ " + health_issues[i]);
  l.emplace_back();
  l.emplace_back("### 📊 Ressources");
  l.push_back("  CPU:     [" + bar(cpu_usage) + "] " + whole(cpu_usage) + "%");
  l.push_back("  Mémoire: [" + bar(memory_usage) + "] " + whole(memory_usage) + "% (" +
              one_decimal(memory_total_gb) + " GB total)");
  l.push_back("  Disque:  [" + bar(disk_usage) + "] " + whole(disk_usage) + "% (" +
              whole(disk_total_gb) + " GB total)");
  if (battery_percent) {
    l.emplace_back();
    l.emplace_back("### 🔌 Énergie");
    l.push_back(std::string("  ") + (is_charging ? "⚡" : "🔋") + " Batterie: [" + bar(*battery_percent) +
                "] " + whole(*battery_percent) + "%");
    l.push_back("  Source: " + power_source);
  }
  l.emplace_back();
  l.emplace_back("### ⏱️ Éveil");
  l.push_back("  Allumé depuis: **" + format_uptime() + "**");
  if (boot_time) l.push_back("  Démarrage: " + utils::utc_text(*boot_time, "%d/%m/%Y à %H:%M"));
  l.emplace_back();
  l.push_back(is_online ? "### 🌐 En ligne" : "### 📴 Hors ligne");
  if (!local_ip.empty()) l.push_back("  IP locale: `" + local_ip + "`");
  std::string out;
  // Line feeds go between entries only: empty entries become blank lines, and the block ends
  // without a line feed.
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += '\n';
    out += l[i];
  }
  return out;
}

VitalsSource this_machine() {
  VitalsSource src;
  // A variable that is set but empty counts as unset and keeps the default address.
  if (const char* probe = std::getenv("VITALS_ONLINE_PROBE"); probe && *probe) src.online_probe = probe;
  src.run = [](const std::vector<std::string>& argv) -> std::string {
    try {
      const auto r = services::run_command(argv, std::chrono::seconds(5), {}, {.discard_stderr = true});
      // A timeout gives empty text even if some output came, so callers never parse a cut-off
      // answer; a failed start ends the same way through the handler.
      return r.timed_out ? "" : halvo::text::trimmed(r.output);
    } catch (const std::exception&) {
      return "";
    }
  };
  return src;
}

// Each branch leaves `model` empty when it finds nothing, and the single fallback at the end turns
// that into the host name. Without a `run` function, Darwin and Windows go to the DMI branch as
// well.
std::string machine_type(const std::string& os_name, const std::string& hostname,
                         const VitalsSource& src) {
  std::string model;
  if (os_name == "Darwin" && src.run) {
    std::istringstream in(src.run({"system_profiler", "SPHardwareDataType"}));
    for (std::string line; std::getline(in, line);) {
      if (line.find("Model Name") == std::string::npos) continue;
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        const auto next = line.find(':', colon + 1);
        // Takes the text between the first and second colon: "Model Name: MacBook Pro: 14" gives
        // "MacBook Pro".
        model = halvo::text::trimmed(line.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1));
      }
      break;
    }
  } else if (os_name == "Windows" && src.run) {
    std::istringstream in(src.run({"wmic", "computersystem", "get", "model"}));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      const std::string t = halvo::text::trimmed(line);
      if (t.empty()) continue;
      // The first non-blank line is the column header "Model", so the second one holds the value.
      if (++n == 2) {
        model = t;
        break;
      }
    }
  } else {
    model = trimmed_file(under(src.root, "sys/devices/virtual/dmi/id/product_name"));
    const std::string low = halvo::text::ascii_lower(model);
    // Firmware may carry these filler texts where no product name was set; they say less than the
    // host name does.
    if (low == "system product name" || low == "to be filled by o.e.m.") model.clear();
  }
  return model.empty() ? hostname : model;
}

CpuMark read_cpu_mark(const fs::path& root) {
  const ProcStat st = read_proc_stat(root);
  return CpuMark{st.cpu, st.busy, st.total};
}

VitalSigns sample_vital_signs(const VitalsSource& src, const std::optional<CpuMark>& before) {
  VitalSigns v;
  utsname u{};
  // The system names come from the running kernel even when `src.root` points elsewhere; only the
  // file-based figures follow the root.
  if (uname(&u) == 0) {
    v.hostname = u.nodename;
    v.os_name = u.sysname;
    v.os_version = u.version;
  }
  v.machine_type = machine_type(v.os_name, v.hostname, src);
  // One reading serves both as the end of the CPU interval and as the source of the boot time.
  const ProcStat last = read_proc_stat(src.root);
  if (before && before->valid) {
    ProcStat first;
    first.cpu = true;
    first.busy = before->busy;
    first.total = before->total;
    v.cpu_usage = cpu_between(first, last);
  }
  memory(v, src.root);
  disk(v, src.root);
  battery(v, src.root);
  uptime(v, last);
  online(v, src.online_probe);
  // Must stay after all the readers, since it judges the figures they leave behind, the network
  // state included.
  v.assess_health();
  return v;
}

VitalSigns get_vital_signs() {
  // Returns a copy, so a later sample does not change what the caller holds. The fallback below
  // blocks its caller and is not stored.
  if (const auto& cached = cached_sample()) return *cached;
  return sample_vital_signs(this_machine());
}

boost::asio::awaitable<void> start_vitals_sampler() {
  const VitalsSource src = this_machine();
  for (;;) {
    try {
      // The lambdas capture by reference; that holds because `src` and `mark` live in the
      // coroutine's frame, which waits for the offloaded call to finish.
      const std::optional<CpuMark> mark = co_await net::offload([&src] { return read_cpu_mark(src.root); });
      co_await net::sleep_for(std::chrono::seconds(1));
      VitalSigns v = co_await net::offload([&src, &mark] { return sample_vital_signs(src, mark); });
      // Reached only after a complete sample, so a failed round leaves the previous one in place.
      cached_sample() = std::move(v);
    } catch (const boost::system::system_error&) {
      // Cancellation arrives from Asio as this exception and has to leave the loop. Its handler
      // comes first because the type derives from std::exception, and the next handler would
      // swallow it and keep sampling.
      throw;
    } catch (const std::exception& e) {
      spdlog::warn("Vital signs sample failed: {}", e.what());
    }
    // Together with the second between the two CPU readings this makes the ten-second period. It
    // also follows a failed round, so errors cannot spin the loop.
    co_await net::sleep_for(std::chrono::seconds(9));
  }
}

std::map<std::string, std::string> get_system_identity() {
  std::map<std::string, std::string> id;
  utsname u{};
  if (uname(&u) == 0) {
    id["hostname"] = u.nodename;
    id["os_name"] = u.sysname;
    id["os_version"] = u.version;
    id["machine"] = u.machine;
  }
  std::string processor;
  std::istringstream in(read_file("/proc/cpuinfo"));
  for (std::string line; std::getline(in, line);) {
    // The file repeats this line for each processor; the first is enough.
    if (line.starts_with("model name")) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) processor = halvo::text::trimmed(line.substr(colon + 1));
      break;
    }
  }
  // Some architectures have no "model name" line, so the architecture stands in. If uname failed
  // too, both entries are present but empty.
  id["processor"] = processor.empty() ? id["machine"] : processor;
  return id;
}

std::chrono::system_clock::time_point get_vexo_birth() {
  const fs::path dir = config::settings().DATA_DIR;
  const fs::path file = dir / ".vexo_birth";
  std::error_code ec;
  const fs::path legacy = dir / ".kessa_birth";
  // The older file is renamed only when no current one exists, so it can never replace a stored
  // birth time.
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
  // The text goes to a neighbouring file first and is renamed over the real name, so a process
  // that dies while writing does not leave a half-written birth file.
  const fs::path tmp = fs::path(file) += ".tmp";
  {
    // The inner scope closes the stream, which flushes the text, before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, file, ec);
  // A failed rename is only logged. The time returned is then not stored, and a later call may
  // settle on another one.
  if (ec) spdlog::warn("Cannot write {}: {}", file.string(), ec.message());
  spdlog::info("🎂 Zarel is born! {}", text);
  return now;
}

std::chrono::system_clock::duration get_vexo_age() { return net::system_now() - get_vexo_birth(); }

std::string format_age(std::chrono::system_clock::duration age) {
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  // An age below zero, from a birth time in the future, is worded as "0 minutes".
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
  // Months are flat 30-day blocks and years 365 days, not calendar ones: 45 days are "1 mois et 15
  // jours", and 364 days are "12 mois et 4 jours".
  if (days < 365) return std::to_string(days / 30) + " mois et " + std::to_string(days % 30) + " jours";
  const long long years = days / 365;
  // The days left after whole years are counted in months: 800 days leave 70, so "2 ans et 2
  // mois".
  return std::to_string(years) + " an" + (years > 1 ? "s" : "") + " et " +
         std::to_string((days % 365) / 30) + " mois";
}

std::string format_vexo_age() { return format_age(get_vexo_age()); }

}  // namespace vexo::vitals
