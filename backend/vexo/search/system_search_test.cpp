// The system file search: query cleaning, scores and order, the real plocate over a fixture
// database (through a `locate` wrapper first on the children's PATH), the folder walk, and the
// other systems' programs through canned output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "process/spawn.h"
#include "testing/run_io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vexo/config/child_env.h"
#include "vexo/search/system_search.h"
#include "vexo/search/test_support.h"

namespace vexo::search {
namespace {

namespace fs = std::filesystem;
using halvo::testing::run_io;
using test_support::put;
using ::testing::ElementsAre;

std::vector<std::string> names(const std::vector<DocumentSearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.name);
  return out;
}

void set_mtime(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(SystemSearchRules, CleaningScoresTightnessAndOrder) {
  // The quotes, the semicolon, '$' and '*' go; the point of "*.pdf" and the inner spaces stay, and
  // the outer spaces are trimmed.
  EXPECT_EQ(sanitize_query("  q3 \"report\"; rm $HOME *.pdf  "), "q3 report rm HOME .pdf");
  EXPECT_EQ(sanitize_query("caf\xC3\xA9-notes_v2"), "caf\xC3\xA9-notes_v2");
  EXPECT_EQ(sanitize_query("!!"), "");
  const std::vector<std::string> two = {"annual", "report"};
  EXPECT_EQ(rank_score("annual report.pdf", "x", "annual report", two), 4);
  EXPECT_EQ(rank_score("report annual.pdf", "x", "annual report", two), 3);
  EXPECT_EQ(rank_score("report.pdf", "x", "annual report", two), 2);
  EXPECT_EQ(rank_score("a.pdf", "annual report", "annual report", two), 1);
  EXPECT_EQ(rank_score("a.pdf", "x", "annual report", two), 0);
  // "annual" starts at 0 and "report" at 7; the length of the last word does not count.
  EXPECT_EQ(tightness("annual-report", two), 7);
  EXPECT_EQ(tightness("annual", two), 10000);
  EXPECT_EQ(tightness("report", {"report"}), 0);

  std::vector<DocumentSearchHit> hits = {
      {"/f/annual report.pdf", "annual report.pdf", "/f", ".pdf", 1, 50, ""},
      {"/annual report/z.pdf", "z.pdf", "/annual report", ".pdf", 1, 90, ""},
      {"/f/report x annual.pdf", "report x annual.pdf", "/f", ".pdf", 1, 10, ""},
      {"/f/report annual.pdf", "report annual.pdf", "/f", ".pdf", 1, 20, ""},
      {"/f/old report annual.pdf", "old report annual.pdf", "/f", ".pdf", 1, 5, ""},
      {"/f/report.pdf", "report.pdf", "/f", ".pdf", 1, 80, ""},
  };
  // The whole phrase scores 4. Three names score 3 with distances 7, 7 and 9, and the tie at 7
  // goes to the newer file (20 before 5). "report.pdf" scores 2, and z.pdf, though the newest,
  // scores 1 through its folder. The capitals and the trailing space also test the normalising of
  // the query.
  order_hits(hits, "Annual Report ", 10);
  EXPECT_THAT(names(hits), ElementsAre("annual report.pdf", "report annual.pdf",
                                       "old report annual.pdf", "report x annual.pdf",
                                       "report.pdf", "z.pdf"));
}

// Gives each test its own home folder and puts back the process-wide settings that the searches
// read: the children's PATH, the program runner and the platform.
class SystemSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "home";
    fs::create_directories(home);
    env.emplace("HOME", home.string());
    // The children's PATH lives outside the fixture, so its value is kept here for TearDown and
    // for the wrapper's PATH.
    saved_path = config::child_environment().get("PATH").value_or("/usr/bin:/bin");
  }
  void TearDown() override {
    config::set_child_variable("PATH", saved_path);
    // The runner set by a test captures that test's locals by reference, so it must not outlive
    // the test.
    program_runner() = nullptr;
    search_platform() = Platform::Linux;
  }
  // A plocate database of the home folder and a `locate` that reads it, first on the PATH.
  void use_locate() {
    const fs::path db = dir.path() / "files.db";
    halvo::process::Spec spec;
    spec.argv = {"updatedb", "--output", db.string(), "--database-root", home.string(),
                 "--require-visibility", "no"};
    spec.env = config::child_environment();
    const auto r = halvo::process::run_captured(spec, std::chrono::seconds(60));
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without the wrapper.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const fs::path bin = dir.path() / "bin";
    // "$@" hands on each argument unchanged, so a query with spaces stays one argument; -d points
    // plocate at the fixture's database.
    put(bin / "locate", "#!/bin/sh\nexec plocate -d '" + db.string() + "' \"$@\"\n");
    fs::permissions(bin / "locate", fs::perms::owner_all);
    // find_program takes the first match on the PATH, so the wrapper's folder has to stand before
    // the saved entries.
    config::set_child_variable("PATH", bin.string() + ":" + saved_path);
  }
  halvo::testing::TempDir dir;
  fs::path home;
  std::string saved_path;
  std::optional<halvo::testing::ScopedEnv> env;
};

TEST_F(SystemSearch, LocateFindsAllowedKindsOutsideExcludedFolders) {
  // Six matches, one more than the first limit of 5, show that the cut is made by the limit and
  // not by a lack of files.
  for (int i = 0; i < 6; ++i) put(home / "Documents" / ("budget " + std::to_string(i) + ".pdf"), "x");
  // Each of the next four files fails a different test in candidate: the kind, two folder segments
  // and the leading point.
  put(home / "Documents" / "budget.log", "x");
  put(home / ".cache" / "budget.pdf", "x");
  put(home / "node_modules" / "budget.pdf", "x");
  put(home / ".budget.pdf", "x");
  use_locate();
  const auto hits = run_io(linux_search("budget", 5));
  EXPECT_EQ(hits.size(), 5u);
  const auto all = run_io(linux_search("budget", 50));
  EXPECT_EQ(all.size(), 6u);
  for (const auto& h : all) {
    EXPECT_EQ(h.extension, ".pdf");
    EXPECT_EQ(h.parent, (home / "Documents").string());
    EXPECT_TRUE(h.modified.ends_with("+00:00")) << h.modified;
  }
}

TEST_F(SystemSearch, WithoutLocateTheWalkFindsFilesAndSkipsDotFolders) {
  put(home / "a" / "b" / "Quarterly Plan.docx", "x");
  put(home / ".hidden" / "quarterly.docx", "x");
  // The walk does return this file, as its name holds the word; candidate then drops it for its
  // kind.
  put(home / "quarterly.log", "x");
  // No locate can be found on this PATH, so the run never starts and linux_search turns to the
  // walk.
  config::set_child_variable("PATH", (dir.path() / "empty-bin").string());
  const auto hits = run_io(linux_search("quarterly", 10));
  EXPECT_THAT(names(hits), ElementsAre("Quarterly Plan.docx"));
}

TEST_F(SystemSearch, SpotlightAndPowerShellOutputGoThroughTheirFilters) {
  const auto kept = put(home / "Notes" / "trip plan.md", "x");
  const auto cached = put(home / "Library" / "Caches" / "trip.pdf", "x");
  const auto by_content = put(home / "other.pdf", "x");  // matched by Spotlight's content index
  const auto hidden = put(home / ".trip.pdf", "x");
  // On the Windows pass both trip files score 4 with a distance of 0, so the modification time
  // alone decides their order. The older date puts this one second.
  set_mtime(cached, 100);
  std::vector<std::vector<std::string>> asked;
  std::string canned;
  program_runner() = [&](std::vector<std::string> argv, std::chrono::milliseconds timeout)
      -> net::awaitable<ProgramRun> {
    // Keeps each command line, so the checks below can look at the latest one through
    // asked.back().
    asked.push_back(argv);
    // The lower bound fits every caller: 2 seconds for mdls, 3 for mdfind and 6 for PowerShell.
    EXPECT_GE(timeout, std::chrono::seconds(2));
    co_return ProgramRun{true, false, 0, canned};
  };
  // Only the first path gets through: the blank line is dropped, then the others fail on the
  // Caches segment, the missing word, the leading point and the failed stat.
  canned = kept.string() + "\n\n" + cached.string() + "\n" + by_content.string() + "\n" +
           hidden.string() + "\n/missing/trip.pdf\n";
  search_platform() = Platform::MacOS;
  const auto found = run_io(platform_search("trip", 10));
  EXPECT_EQ(found.source, "spotlight");
  EXPECT_THAT(names(found.hits), ElementsAre("trip plan.md"));
  EXPECT_THAT(asked.back(), ElementsAre("mdfind", "-onlyin", home.string(), "--", "trip"));

  // PowerShell: no segment, regular-file or word test; names with a point and other kinds out.
  search_platform() = Platform::Windows;
  // The \r\n ends check that the carriage return is removed; left in place, it would become part
  // of the extension and of the path.
  canned = kept.string() + "\r\n" + cached.string() + "\r\n" + hidden.string() + "\r\n" +
           (home / "x.exe").string() + "\r\n";
  const auto win = run_io(platform_search("trip", 10));
  EXPECT_EQ(win.source, "system");
  EXPECT_THAT(names(win.hits), ElementsAre("trip plan.md", "trip.pdf"));
  EXPECT_EQ(asked.back().at(0), "powershell");
  EXPECT_THAT(asked.back().at(3), ::testing::HasSubstr("-Filter '*trip*'"));
  // Ten times the limit of 10 given above.
  EXPECT_THAT(asked.back().at(3), ::testing::HasSubstr("-First 100"));

  // The last-used date of macOS replaces the modification date, with its offset.
  search_platform() = Platform::MacOS;
  canned = "2024-05-01 09:30:00 +0200\n";
  // "old" is a marker: it shows whether enrich_last_used wrote to the entry or left it alone.
  std::vector<boost::json::object> results = {{{"path", kept.string()}, {"modified", "old"}}};
  run_io(enrich_last_used(results));
  EXPECT_EQ(results[0].at("modified"), "2024-05-01T09:30:00+02:00");
  // mdls prints this when a file has no such date; the newline is trimmed before the comparison.
  canned = "(null)\n";
  results[0]["modified"] = "old";
  run_io(enrich_last_used(results));
  EXPECT_EQ(results[0].at("modified"), "old");
  search_platform() = Platform::Linux;
  // The date is a valid one again, so only the platform test can be what leaves the entry
  // unchanged.
  canned = "2024-05-01 09:30:00 +0200\n";
  run_io(enrich_last_used(results));
  EXPECT_EQ(results[0].at("modified"), "old");
}

}  // namespace
}  // namespace vexo::search
