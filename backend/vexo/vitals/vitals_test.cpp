/*
 * Checks the rating, the French wording, the birth file and the sampling of a machine. The wording
 * tests fill a record by hand. The sampling tests write a small tree of kernel-style files and
 * pass it as the source root, so expected figures follow from numbers in the test; the disk
 * figures and system names still come from the real machine. The last test reads the machine it
 * runs on and so checks only ranges and links between fields.
 */
#include "vexo/vitals/vitals.h"

#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"

namespace vexo::vitals {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

// Each row names the full issue list, so the order of issues is checked along with the status.
TEST(Vitals, HealthThresholds) {
  struct Case {
    double cpu, mem, disk;
    std::optional<double> battery;
    bool charging, online;
    std::string status;
    std::vector<std::string> issues;
  };
  // The rows cover a mild issue beside a critical one in either order, the strict bound (a CPU at
  // exactly 90 is only stressed), a low battery that raises nothing while charging, and the
  // offline case alone and with another issue.
  const std::vector<Case> cases = {
      {95, 85, 10, std::nullopt, false, true, "critical",
       {"CPU très sollicité (>90%)", "Mémoire sous pression (>80%)"}},
      {90, 10, 10, std::nullopt, false, true, "stressed", {"CPU sous pression (>70%)"}},
      {10, 10, 96, 50, false, true, "critical", {"Disque presque plein (>95%)"}},
      {10, 10, 86, 15, true, true, "stressed", {"Espace disque limité (>85%)"}},
      {10, 10, 10, 15, false, true, "stressed", {"Batterie faible (<20%)"}},
      {10, 10, 10, 5, false, false, "critical", {"Batterie critique (<10%)", "Pas de connexion réseau"}},
      {10, 10, 10, std::nullopt, false, false, "stressed", {"Pas de connexion réseau"}},
      {71, 91, 10, std::nullopt, false, true, "critical",
       {"CPU sous pression (>70%)", "Mémoire presque saturée (>90%)"}},
  };
  for (const auto& c : cases) {
    VitalSigns v;
    v.cpu_usage = c.cpu;
    v.memory_usage = c.mem;
    v.disk_usage = c.disk;
    v.battery_percent = c.battery;
    v.is_charging = c.charging;
    v.is_online = c.online;
    v.assess_health();
    EXPECT_EQ(v.health_status, c.status) << c.cpu << " " << c.mem << " " << c.disk;
    EXPECT_EQ(v.health_issues, c.issues) << c.cpu << " " << c.mem << " " << c.disk;
  }
}

TEST(Vitals, CompactLineAndUptimeWords) {
  VitalSigns v;
  v.cpu_usage = 12.4;
  v.memory_usage = 40.6;
  v.is_online = true;
  v.uptime_seconds = 3 * 3600 + 5 * 60;
  v.assess_health();
  // 40.6 is rounded to 41, and the absent battery part leaves two blanks before the network sign.
  EXPECT_EQ(v.format_compact(), "💚 CPU:12% MEM:41%  🌐 ⏱️3h 5min");
  v.battery_percent = 80;
  v.is_online = false;
  v.assess_health();
  EXPECT_EQ(v.format_compact(), "💛 CPU:12% MEM:41% 🔋80% 📴 ⏱️3h 5min");
  v.battery_percent = 0;  // a zero charge shows no battery part
  // The yellow heart stays because the status was not assessed again; formatting reads the stored
  // one.
  EXPECT_EQ(v.format_compact(), "💛 CPU:12% MEM:41%  📴 ⏱️3h 5min");
  v.health_status = "critical";
  // The sign is four code points: a heart, a variation selector, a zero-width joiner and an
  // adhesive bandage. The escapes make each of them visible.
  EXPECT_EQ(v.get_health_emoji(), "\u2764\uFE0F\u200D\U0001FA79");
  v.health_status = "?";
  EXPECT_EQ(v.get_health_emoji(), "❓");

  // The pairs 59 and 60, and 3599 and the hours case, sit around the changes of unit; the 59 spare
  // seconds in the last row must vanish.
  for (const auto& [secs, words] : std::vector<std::pair<long long, std::string>>{
           {0, "0 secondes"}, {59, "59 secondes"}, {60, "1 minutes"}, {3599, "59 minutes"},
           {3 * 3600 + 5 * 60, "3h 5min"}, {2 * 86400 + 4 * 3600 + 59, "2 jours, 4h"}}) {
    v.uptime_seconds = secs;
    EXPECT_EQ(v.format_uptime(), words) << secs;
  }
}

TEST(Vitals, AgeWords) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // The rows reach each branch of the wording: below an hour, below a day, exactly one day, below
  // 30 days, months, one year and several years. The 364-day row shows that twelve 30-day months
  // come before the first year, and the negative age must clamp to zero.
  const std::vector<std::pair<std::chrono::system_clock::duration, std::string>> cases = {
      {minutes(5), "5 minutes"},
      {hours(3) + minutes(12), "3h 12min"},
      {hours(24 + 4), "1 jour et 4h"},
      {hours(24 * 12), "12 jours"},
      {hours(24 * 45), "1 mois et 15 jours"},
      {hours(24 * 364), "12 mois et 4 jours"},
      {hours(24 * 400), "1 an et 1 mois"},
      {hours(24 * 800), "2 ans et 2 mois"},
      {-hours(1), "0 minutes"},
  };
  for (const auto& [age, words] : cases) EXPECT_EQ(format_age(age), words);
}

// Goes through the file's states in turn: absent, valid, unparsable, given with another offset,
// and present only under the older name.
TEST(Vitals, BirthFileIsKeptAndRepaired) {
  test_support::TempDir dir;
  auto& s = test_support::install_test_settings(dir.path() / "data");
  test_support::FakeWallClock clock;
  LogCapture logs;
  const auto born = get_vexo_birth();
  EXPECT_TRUE(logs.contains("info: 🎂 Zarel is born! "));
  const std::string stored = test_support::read_file(s.DATA_DIR / ".vexo_birth");
  EXPECT_TRUE(stored.ends_with("+00:00")) << stored;
  // Time moves on before the second read, so an equal result can only come from the stored file.
  clock.advance(std::chrono::hours(24 * 45));
  EXPECT_EQ(get_vexo_birth(), born);  // read back to the microsecond
  EXPECT_EQ(format_vexo_age(), "1 mois et 15 jours");

  test_support::write_file(s.DATA_DIR / ".vexo_birth", "garbage\n");
  logs.clear();
  // Text that cannot be parsed is replaced by the present time, so the birth moves to the advanced
  // clock.
  EXPECT_EQ(get_vexo_birth(), std::chrono::floor<std::chrono::microseconds>(clock.now()));
  EXPECT_TRUE(logs.contains("Zarel is born"));

  test_support::write_file(s.DATA_DIR / ".vexo_birth", " 2026-03-01T09:15:02+01:00\n");
  // 09:15:02 at +01:00 is 08:15:02 UTC, which is 1772352902. The blank and the line feed around
  // the text must be trimmed for it to parse.
  EXPECT_EQ(get_vexo_birth(), std::chrono::system_clock::from_time_t(1772352902));

  // The legacy birth file of an older data folder is taken over.
  std::filesystem::remove(s.DATA_DIR / ".vexo_birth");
  // The current file had to be removed first, because the older name is considered only when the
  // current one is absent.
  test_support::write_file(s.DATA_DIR / ".kessa_birth", "2026-03-01T08:15:02.5Z");
  EXPECT_EQ(get_vexo_birth(), std::chrono::system_clock::from_time_t(1772352902) + 500ms);
  EXPECT_FALSE(std::filesystem::exists(s.DATA_DIR / ".kessa_birth"));
}

// A machine as files: proc/stat, proc/meminfo, a power supply folder, the DMI product name.
struct Fixture {
  test_support::TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it.
  std::filesystem::path root = dir.path();
  // Busy goes into the user column and idle into the fourth, with the others 0, so the total is
  // simply their sum. The btime is 2026-01-01 00:00:00 UTC.
  void stat(unsigned long long busy, unsigned long long idle) {
    test_support::write_file(root / "proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " +
                                                     std::to_string(idle) + " 0 0 0 0\nbtime 1767225600\n");
  }
  // Writes a battery and a mains supply together; either a "Charging" status or an online mains
  // supply is enough to count as plugged in.
  void battery(const std::string& capacity, const std::string& status, bool mains) {
    test_support::write_file(root / "sys/class/power_supply/BAT0/type", "Battery\n");
    test_support::write_file(root / "sys/class/power_supply/BAT0/capacity", capacity + "\n");
    test_support::write_file(root / "sys/class/power_supply/BAT0/status", status + "\n");
    test_support::write_file(root / "sys/class/power_supply/AC/type", "Mains\n");
    test_support::write_file(root / "sys/class/power_supply/AC/online", mains ? "1\n" : "0\n");
  }
  // The loopback probe has a route without any outside network, and the empty function means that
  // no program can be run.
  VitalsSource source() const { return VitalsSource{root, "127.0.0.1", {}}; }
};

TEST(Vitals, AFixtureMachineReadsAsItsFiles) {
  // The clock is set 3 h 5 min after the fixture's btime, which fixes the uptime expected below.
  test_support::FakeWallClock clock(std::chrono::system_clock::from_time_t(1767225600) + 3h + 5min);
  Fixture f;
  f.stat(1000, 9000);
  test_support::write_file(f.root / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    8388608 kB\n");
  test_support::write_file(f.root / "sys/devices/virtual/dmi/id/product_name", "ThinkPad X1\n");
  // Has to be taken before the counters are rewritten, as it is the start of the CPU interval.
  const CpuMark mark = read_cpu_mark(f.root);
  // Busy grows by 37 and idle by 63, so the total grows by 100 and the share is 37 %.
  f.stat(1000 + 37, 9000 + 63);
  f.battery("15", "Discharging", false);
  VitalSigns v = sample_vital_signs(f.source(), mark);
  EXPECT_NEAR(v.cpu_usage, 37.0, 1e-9);
  EXPECT_NEAR(v.memory_usage, 50.0, 1e-9);
  EXPECT_NEAR(v.memory_total_gb, 16.0, 1e-9);
  EXPECT_EQ(v.machine_type, "ThinkPad X1");
  EXPECT_EQ(v.uptime_seconds, 3 * 3600 + 5 * 60);
  EXPECT_EQ(v.power_source, "battery");
  EXPECT_TRUE(v.is_online);
  EXPECT_EQ(v.local_ip, "127.0.0.1");
  // The disk is the test machine's own: its issue may come first.
  ASSERT_FALSE(v.health_issues.empty());
  // The battery check runs after the disk check, and the fixture is online, so this issue is last
  // whatever the disk adds.
  EXPECT_EQ(v.health_issues.back(), "Batterie faible (<20%)");
  const std::string block = v.format_for_context();
  EXPECT_TRUE(block.starts_with("## 💓 Signes Vitaux (Mon Corps)\n\n**Machine:** ThinkPad X1\n**OS:** Linux "))
      << block;
  // The bars show the cut to whole tenths: 37 % fills three blocks and 15 % fills one. The disk
  // line stops at its bracket because its figures vary by machine.
  for (const std::string line :
       {"\n\n### 📊 Ressources\n  CPU:     [███░░░░░░░] 37%\n  Mémoire: [█████░░░░░] 50% (16.0 GB total)\n  Disque:  [",
        "\n\n### 🔌 Énergie\n  🔋 Batterie: [█░░░░░░░░░] 15%\n  Source: battery\n",
        "\n\n### ⏱️ Éveil\n  Allumé depuis: **3h 5min**\n  Démarrage: 01/01/2026 à 00:00\n",
        "\n\n### 🌐 En ligne\n  IP locale: `127.0.0.1`"}) {
    EXPECT_NE(block.find(line), std::string::npos) << line << "\n" << block;
  }
  EXPECT_TRUE(block.ends_with("  IP locale: `127.0.0.1`"));

  // Charging at 15 %: no issue, the charging sign. Without a battery: no energy section.
  f.battery("15", "Charging", true);
  // The old mark still works, since the counters have not changed since the last sample.
  v = sample_vital_signs(f.source(), mark);
  for (const auto& issue : v.health_issues) EXPECT_EQ(issue.find("Batterie"), std::string::npos);
  EXPECT_NE(v.format_for_context().find("  ⚡ Batterie: "), std::string::npos);
  std::filesystem::remove_all(f.root / "sys/class/power_supply");
  v = sample_vital_signs(f.source());
  EXPECT_EQ(v.cpu_usage, 0.0);  // no earlier mark
  EXPECT_FALSE(v.battery_percent);
  // With the folder gone there is no charge, and mains power is assumed.
  EXPECT_EQ(v.power_source, "ac");
  EXPECT_EQ(v.format_for_context().find("Énergie"), std::string::npos);
  // An address that is not one, and no proc files: offline, no uptime, no boot line.
  Fixture bare;
  // The probe text fails address parsing, so no socket is opened and the record keeps its offline
  // default.
  v = sample_vital_signs(VitalsSource{bare.root, "not an address", {}});
  EXPECT_FALSE(v.is_online);
  EXPECT_EQ(v.health_issues.back(), "Pas de connexion réseau");
  const std::string offline = v.format_for_context();
  EXPECT_TRUE(offline.ends_with("\n\n### 📴 Hors ligne")) << offline;
  EXPECT_EQ(offline.find("Démarrage"), std::string::npos);
}

// Five issues apply here, as the record is also offline by default; the battery and network ones
// must be cut.
TEST(Vitals, TheHealthSectionShowsAtMostThreeIssues) {
  VitalSigns v;
  v.hostname = "box";
  v.cpu_usage = 95;
  v.memory_usage = 95;
  v.disk_usage = 99;
  v.battery_percent = 5;
  v.assess_health();
  const std::string block = v.format_for_context();
  // The model was never set, so the line falls back to the host name.
  EXPECT_NE(block.find("**Machine:** box\n"), std::string::npos);
  // The match runs on to the next heading, which proves that no fourth issue stands between them.
  EXPECT_NE(block.find("\n\n### ❤️‍🩹 État de santé: **CRITICAL**\n  ⚠️ CPU très sollicité (>90%)\n"
                       "  ⚠️ Mémoire presque saturée (>90%)\n  ⚠️ Disque presque plein (>95%)\n\n### 📊"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("  CPU:     [█████████░] 95%"), std::string::npos);
  v.cpu_usage = 100;
  EXPECT_NE(v.format_for_context().find("[██████████] 100%"), std::string::npos);
}

TEST(Vitals, MachineTypePerSystem) {
  Fixture f;
  std::vector<std::vector<std::string>> ran;
  VitalsSource src = f.source();
  // Records each call, so the test can check the exact arguments as well as the answers.
  src.run = [&ran](const std::vector<std::string>& argv) -> std::string {
    ran.push_back(argv);
    // The second colon checks that the text after it is dropped.
    if (argv[0] == "system_profiler") return "Hardware:\n    Model Name: MacBook Pro: 14\n";
    // The blank line checks that the value is found by counting non-blank lines.
    if (argv[0] == "wmic") return "Model\n\nOptiPlex 7090\n";
    return "";
  };
  EXPECT_EQ(machine_type("Darwin", "host", src), "MacBook Pro");
  EXPECT_EQ(machine_type("Windows", "host", src), "OptiPlex 7090");
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"system_profiler", "SPHardwareDataType"},
                                                        {"wmic", "computersystem", "get", "model"}}));
  ran.clear();
  // Elsewhere no program runs: the DMI name, unless it is a placeholder.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"Precision 5560", "Precision 5560"}, {"System Product Name", "host"},
           {"To Be Filled By O.E.M.", "host"}, {"", "host"}}) {
    // An empty name still leaves a line feed in the file, which must be trimmed for the host name
    // to take over.
    test_support::write_file(f.root / "sys/devices/virtual/dmi/id/product_name", name + "\n");
    EXPECT_EQ(machine_type("Linux", "host", src), want) << name;
  }
  EXPECT_TRUE(ran.empty());
}

TEST(Vitals, SampleOfThisMachine) {
  // The mark is taken just before the sample, so the counters may not have moved; a CPU figure of
  // 0 is therefore accepted below.
  const VitalSigns v = sample_vital_signs(this_machine(), read_cpu_mark("/"));
  EXPECT_EQ(v.os_name, "Linux");
  EXPECT_FALSE(v.hostname.empty());
  EXPECT_FALSE(v.machine_type.empty());
  EXPECT_GT(v.memory_total_gb, 0.0);
  EXPECT_GT(v.disk_total_gb, 0.0);
  for (double p : {v.cpu_usage, v.memory_usage, v.disk_usage}) {
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 100.0);
  }
  EXPECT_GT(v.uptime_seconds, 0);
  EXPECT_TRUE(v.boot_time.has_value());
  // Reading the batteries settles on "ac" or "battery" in either case, so "unknown" remains only
  // in a record that was never sampled.
  EXPECT_NE(v.power_source, "unknown");
  // Both fields are set in the same step, so this holds with or without a network.
  EXPECT_EQ(v.is_online, !v.local_ip.empty());
  const auto id = get_system_identity();
  EXPECT_EQ(id.at("os_name"), "Linux");
  EXPECT_FALSE(id.at("machine").empty());
  EXPECT_FALSE(id.at("processor").empty());
}

}  // namespace
}  // namespace vexo::vitals
