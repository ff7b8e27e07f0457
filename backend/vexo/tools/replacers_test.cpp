// The tolerant replacement: which strategy finds each kind of misquoted text, what it
// replaces, and the refusals.
#include "vexo/tools/replacers.h"

#include <gtest/gtest.h>

namespace vexo::tools {
namespace {

// An empty want_content marks a refusal, so this table cannot express a replacement that leaves
// nothing.
struct Case {
  const char* name;
  std::string content, old_text, new_text;
  bool replace_all = false;
  std::string want_content;  // empty when a refusal is expected
  std::string want;          // the strategy, or the refusal's text
};

TEST(FindAndReplace, EachStrategyAndRefusal) {
  // Each text has to slip past the stricter strategies before the one it names. In "half the
  // middle lines agree", block_anchor scores (1 + 1 + 0 + 0) / 4 = 0.5, under its 0.6, and leaves
  // the match to context_aware. In "trailing line feed" the final empty line of the quote is
  // dropped, so the line feed after go() stays in the content and the new text needs none. In the
  // 60 per cent cases 6 of 10 characters agree, 12/20, which is enough to be reported but not
  // replaced.
  const std::vector<Case> cases = {
      {"identical texts", "a\n", "a", "a", false, "",
       "old_text and new_text are identical \xE2\x80\x94 nothing to change."},
      {"twice verbatim", "a = 1\nb = 2\na = 1\n", "a = 1", "a = 3", false, "",
       "Found multiple occurrences of the matched text (strategy: exact). Provide more "
       "surrounding context to make the match unique, or use replace_all."},
      {"exact", "x = 1\ny = 2\n", "y = 2", "y = 3", false, "x = 1\ny = 3\n", "exact"},
      {"re-indented", "def f():\n    return 1\n", "def f():\n  return 1", "def f():\n  return 2",
       false, "def f():\n  return 2\n", "line_trimmed"},
      {"trailing line feed", "if x:\n    go()\nend\n", "if x:\n  go()\n", "if y:\n  go()", false,
       "if y:\n  go()\nend\n", "line_trimmed"},
      {"middle line differs by one character", "start()\n    value = compute(1)\nfinish()\n",
       "start()\n    value = compute(2)\nfinish()", "X", false, "X\n", "block_anchor"},
      {"doubled blanks, more on the line", "result = alpha + beta  # total\n", "alpha  +  beta",
       "gamma", false, "result = gamma  # total\n", "whitespace_normalized"},
      {"escaped line breaks", "line one\nline two\n", "line one\\nline two", "x", false, "x\n",
       "escape_normalized"},
      {"half the middle lines agree", "begin\naaa\nbbb\nccc\nddd\nend\n",
       "begin\naaa\nbbb\nzzz9\nyyy8\nend", "B", false, "B\n", "context_aware"},
      {"one word changed", "the quick brown fox jumps over the lazy dog\n",
       "the quick brown fox jumped over the lazy dog", "ok", false, "ok\n",
       "sliding_window_fuzzy"},
      {"replace all", "x = 1\ny = 1\nx = 1\n", "x = 1", "x = 2", true, "x = 2\ny = 1\nx = 2\n",
       "exact"},
      {"nothing similar", "alpha beta\n", "zzzz qqqq", "x", false, "",
       "old_text not found in file. No close match found."},
      {"60 per cent similar", "abcdefXYZW\n", "abcdefghij", "k", false, "",
       "old_text not found. Closest match (line 1, 60% similar):\n```\nabcdefXYZW\n```"},
      {"closest of several lines", "one\ntwo\nabcdefXYZW\nfour\n", "abcdefghij", "k", false, "",
       "old_text not found. Closest match (line 3, 60% similar):\n```\nabcdefXYZW\n```"},
  };
  for (const auto& c : cases) {
    // Names the case in the output of a failure, as all of them share one test.
    SCOPED_TRACE(c.name);
    if (c.want_content.empty()) {
      try {
        find_and_replace(c.content, c.old_text, c.new_text, c.replace_all);
        // Does not throw, so a missing refusal is recorded and the remaining cases still run.
        ADD_FAILURE() << "not refused";
      } catch (const MatchRefused& e) {
        // want is a std::string, so this compares the text and not the pointer.
        EXPECT_EQ(e.what(), c.want);
      }
    } else {
      const Replaced r = find_and_replace(c.content, c.old_text, c.new_text, c.replace_all);
      EXPECT_EQ(r.content, c.want_content);
      EXPECT_EQ(r.strategy, c.want);
    }
  }
}

TEST(FindAndReplace, TheSimilarityScanGivesUpPastItsWindowLimit) {
  std::string content;
  // The loop runs to the limit inclusive. A quote of one line has a window per content line, so
  // this is past the limit. Every line is 60% similar, so without the limit the message would name
  // a closest match.
  for (std::size_t i = 0; i <= kMaxFuzzyWindows; ++i) content += "abcdefXYZW\n";
  try {
    find_and_replace(content, "abcdefghij", "k");
    ADD_FAILURE() << "not refused";
  } catch (const MatchRefused& e) {
    EXPECT_STREQ(e.what(), "old_text not found in file. No close match found.");
  }
  // Under the limit the same region is reported.
  EXPECT_THROW(find_and_replace("abcdefXYZW\n", "abcdefghij", "k"), MatchRefused);
}

TEST(Levenshtein, Distances) {
  struct D {
    std::u32string a, b;
    std::size_t want;
  };
  // An empty text on either side exercises both orders of the arguments. The accented word costs
  // 2, one substitution per letter, because the distance counts code points and not the two UTF-8
  // bytes of each.
  for (const auto& d : std::vector<D>{{U"kitten", U"sitting", 3},
                                      {U"", U"abc", 3},
                                      {U"abc", U"", 3},
                                      {U"same", U"same", 0},
                                      {U"\u00e9t\u00e9", U"ete", 2}}) {
    EXPECT_EQ(levenshtein(d.a, d.b), d.want);
  }
}

}  // namespace
}  // namespace vexo::tools
