/*
 * Checks the parsers of git output against fixed strings, so no repository is involved. Porcelain
 * lines and log lines are compared as whole results, numstat rows field by field. The samples
 * include malformed lines that must be dropped or yield nothing.
 */
#include "vexo/apps/git.h"

#include <gtest/gtest.h>

namespace vexo::apps {
namespace {

// For an ordinary status pair the first column gives a staged entry and the second an unstaged
// one, so MM yields two entries for the same path, in that order.
TEST(Porcelain, LinesGiveTheirEntries) {
  struct Case {
    std::string line;
    std::vector<GitFileStatus> entries;
  };
  for (const Case& c : std::vector<Case>{
           {" M a", {{"a", "modified", false}}},
           {"MM a", {{"a", "modified", true}, {"a", "modified", false}}},
           {"?? a", {{"a", "untracked", false}}},
           {"R  a -> b", {{"a -> b", "renamed", true}}},
           {"A  new", {{"new", "added", true}}},
           {" D gone", {{"gone", "deleted", false}}},
           {"AD x", {{"x", "added", true}, {"x", "deleted", false}}},
           {"UU c", {{"c", "modified", true}, {"c", "modified", false}}},
           // A line whose leading blank was lost.
           {"M a", {{"a", "modified", true}}},
           {"!! i", {{"i", "modified", true}, {"i", "modified", false}}},
           {"ab", {{"ab", "unknown", false}}},
           {"   spaced.txt ", {{"spaced.txt", "modified", false}}},
       }) {
    EXPECT_EQ(parse_porcelain_line(c.line), c.entries) << '"' << c.line << '"';
  }
}

TEST(Numstat, CountsTextAndBinaryFiles) {
  // Three of the six lines survive: the one without tabs, the one with four fields and the empty
  // one are dropped, and the dashes of a binary file count as 0.
  const auto rows = parse_numstat("3\t1\ta.txt\n-\t-\timg.png\nbad line\n1\t2\tx\ty\n\n10\t0\tsrc/b c.js");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].first, "a.txt");
  EXPECT_EQ(rows[0].second.added, 3);
  EXPECT_EQ(rows[0].second.removed, 1);
  EXPECT_EQ(rows[1].first, "img.png");
  EXPECT_EQ(rows[1].second.added, 0);
  EXPECT_EQ(rows[2].first, "src/b c.js");
  EXPECT_EQ(rows[2].second.added, 10);
}

TEST(LogLines, SplitIntoFiveFieldsOrNone) {
  EXPECT_EQ(split_log_line("h|||s|||subject|||Ada|||2 days ago"),
            (std::vector<std::string>{"h", "s", "subject", "Ada", "2 days ago"}));
  // Only the first four separators split, so the fifth field keeps c|||d whole.
  EXPECT_EQ(split_log_line("h|||s|||a|||b|||c|||d"), (std::vector<std::string>{"h", "s", "a", "b", "c|||d"}));
  EXPECT_FALSE(split_log_line("h|||s|||a|||b"));
  EXPECT_FALSE(split_log_line(""));
  EXPECT_EQ(output_lines("a\r\n\nb\n"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vexo::apps
