/*
 * Checks the health verdict, the French wording and the birth file with fixed inputs, and then
 * takes one real sample of the host. The wording and verdict tests fill a VitalSigns by hand, so
 * they do not depend on the machine. The birth test works in a temporary data folder under a fake
 * clock, and its steps build on one another through the file they share.
 */
#include "vexo/services/vitals.h"

#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"

namespace vexo::vitals {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

// Issues are compared in order, which is the order of the checks: CPU, memory, disk, battery,
// network.
TEST(Vitals, HealthThresholds) {
  struct Case {
    double cpu, mem, disk;
    std::optional<double> battery;
    bool charging, online;
    std::string status;
    std::vector<std::string> issues;
  };
  // The rows cover the edges: 90 is still only stressed, a 15% battery raises nothing while
  // charging, and a critical status holds whether the milder issue comes before it or after it.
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
  // Two spaces follow MEM because the empty battery part keeps its separators.
  EXPECT_EQ(v.format_compact(), "💚 CPU:12% MEM:41%  🌐 ⏱️3h 5min");
  v.battery_percent = 80;
  v.is_online = false;
  v.assess_health();
  EXPECT_EQ(v.format_compact(), "💛 CPU:12% MEM:41% 🔋80% 📴 ⏱️3h 5min");
  v.battery_percent = 0;  // a zero charge shows no battery part
  // The status is not assessed again here, so the yellow heart from the offline step remains.
  EXPECT_EQ(v.format_compact(), "💛 CPU:12% MEM:41%  📴 ⏱️3h 5min");
  v.health_status = "critical";
  // Spelled as code points because this emoji is a joined sequence: heart, variation selector,
  // zero-width joiner and bandage.
  EXPECT_EQ(v.get_health_emoji(), "\u2764\uFE0F\u200D\U0001FA79");
  v.health_status = "?";
  EXPECT_EQ(v.get_health_emoji(), "❓");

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
  // 364 days stay below a year and give 364 / 30 = 12 months with 4 days left; a negative age is
  // clamped to zero.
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

TEST(Vitals, BirthFileIsKeptAndRepaired) {
  test_support::TempDir dir;
  auto& s = test_support::install_test_settings(dir.path() / "data");
  test_support::FakeWallClock clock;
  LogCapture logs;
  const auto born = get_vexo_birth();
  EXPECT_TRUE(logs.contains("info: 🎂 Zarel is born! "));
  const std::string stored = test_support::read_file(s.DATA_DIR / ".vexo_birth");
  EXPECT_TRUE(stored.ends_with("+00:00")) << stored;
  // 45 days are one 30-day month and 15 days, as the wording below expects.
  clock.advance(std::chrono::hours(24 * 45));
  EXPECT_EQ(get_vexo_birth(), born);  // read back to the microsecond
  EXPECT_EQ(format_vexo_age(), "1 mois et 15 jours");

  // Text that does not parse counts as no birth at all, so the current fake time is stored and
  // announced again.
  test_support::write_file(s.DATA_DIR / ".vexo_birth", "garbage\n");
  logs.clear();
  EXPECT_EQ(get_vexo_birth(), std::chrono::floor<std::chrono::microseconds>(clock.now()));
  EXPECT_TRUE(logs.contains("Zarel is born"));

  // 09:15:02 at +01:00 is 08:15:02 UTC, the expected epoch second; the surrounding blanks must be
  // trimmed before parsing.
  test_support::write_file(s.DATA_DIR / ".vexo_birth", " 2026-03-01T09:15:02+01:00\n");
  EXPECT_EQ(get_vexo_birth(), std::chrono::system_clock::from_time_t(1772352902));

  // The legacy birth file of an older data folder is taken over.
  std::filesystem::remove(s.DATA_DIR / ".vexo_birth");
  // Taken over only because the current file was just removed. The half second must survive, and
  // the old file must be gone since it is renamed, not copied.
  test_support::write_file(s.DATA_DIR / ".kessa_birth", "2026-03-01T08:15:02.5Z");
  EXPECT_EQ(get_vexo_birth(), std::chrono::system_clock::from_time_t(1772352902) + 500ms);
  EXPECT_FALSE(std::filesystem::exists(s.DATA_DIR / ".kessa_birth"));
}

TEST(Vitals, SampleOfThisMachine) {
  const VitalSigns v = get_vital_signs();
  EXPECT_EQ(v.os_name, "Linux");
  EXPECT_FALSE(v.hostname.empty());
  EXPECT_FALSE(v.machine_type.empty());
  EXPECT_GT(v.memory_total_gb, 0.0);
  EXPECT_GT(v.disk_total_gb, 0.0);
  // Real figures vary from run to run, so only their range is checked.
  for (double p : {v.cpu_usage, v.memory_usage, v.disk_usage}) {
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 100.0);
  }
  EXPECT_GT(v.uptime_seconds, 0);
  EXPECT_TRUE(v.boot_time.has_value());
  // Battery or not, the sample replaces the default "unknown" with a definite source.
  EXPECT_NE(v.power_source, "unknown");
  EXPECT_EQ(v.is_online, !v.local_ip.empty());
}

}  // namespace
}  // namespace vexo::vitals
