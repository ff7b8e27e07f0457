/*
 * Checks the ratio against known counts of matching characters, then the reuse of one matcher for
 * many texts, and last the UTF-8 helpers that the ratio and the marker code depend on. Expected
 * ratios are computed from M and T with the same formula as the code, so they can be compared
 * exactly.
 */
#include "vexo/utils/fuzzy_ratio.h"

#include <gtest/gtest.h>

#include <string>

#include "vexo/utils/utf8.h"

namespace vexo::utils {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Figures from Python's difflib.SequenceMatcher(None, a, b): M matching characters out of T.
TEST(SimilarityRatio, AgreesWithDifflib) {
  // 24 repeats of 8 characters plus 7 make 199, one short of the popularity rule. With one more
  // "a" the length is 200 and the limit 200 / 100 + 1 = 3, so every character is popular. Only the
  // 16 characters at the start of both texts then match, where the 199 version matches all 23.
  const std::string b199 = repeat("aaaaaxyz", 25).substr(0, 192) + std::string(7, 'q');
  struct Case {
    const char* name;
    std::string a, b;
    int m, t;
  };
  // In "babbab" against "babaab" the first "bab" is taken (3), then "ab" from the rest (2), so M
  // is 5. Taking the later "bab" of the first text would leave nothing to match on either side and
  // give 3.
  const Case cases[] = {
      {"both empty", "", "", 0, 0},
      {"first empty", "", "abc", 0, 3},
      {"second empty", "abc", "", 0, 3},
      {"identical", "hello world", "hello world", 11, 22},
      {"one character of 100 differs", std::string(50, 'a') + "b" + std::string(49, 'c'),
       std::string(50, 'a') + "x" + std::string(49, 'c'), 99, 200},
      {"equal runs: the earliest in the first text", "abxab", "ab", 2, 7},
      {"equal runs: the earliest in the second text", "ab", "abxab", 2, 7},
      {"equal runs where the choice changes the count", "babbab", "babaab", 5, 12},
      {"blocks on both sides of the longest", "xabcyzdefw", "qabcrdefs", 6, 19},
      {"characters, not bytes", "\xC3\xA9l\xC3\xA8ve caf\xC3\xA9", "eleve cafe", 7, 20},
      {"second text of 199: nothing popular", "aaaaaxyzaaaaaxyz" + std::string(7, 'q'), b199,
       23, 222},
      {"second text of 200: popular characters skipped",
       "aaaaaxyzaaaaaxyz" + std::string(7, 'q'), b199 + "a", 16, 223},
      {"second text of 240", repeat("the quick brown fox ", 3),
       repeat("the lazy dog sleeps ", 12).substr(0, 240), 4, 300},
      {"a run is extended over popular characters", "eeeeeeeeeeabcdeeeee",
       std::string(150, 'e') + "abcd" + std::string(60, 'e'), 19, 233},
  };
  for (const auto& c : cases) {
    // Two empty texts would divide 0 by 0; their ratio is defined as 1.
    const double expected = c.t == 0 ? 1.0 : 2.0 * c.m / c.t;
    EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), expected) << c.name;
    const std::u32string a = utf8_decode(c.a), b = utf8_decode(c.b);
    RatioMatcher matcher(b);
    EXPECT_DOUBLE_EQ(matcher.ratio(a), expected) << c.name;
    // The second call works on used scratch memory and fails if the first left run lengths behind.
    EXPECT_DOUBLE_EQ(matcher.ratio(a), expected) << c.name << ", asked again";
    // The bounds never lie below the ratio, so a cutoff equal to the ratio must pass.
    EXPECT_TRUE(matcher.may_reach(a, expected)) << c.name;
  }
  EXPECT_EQ(utf8_length(b199), 199u);
}

// One matcher for many texts, as a close-match search uses it: each ratio as difflib's, its
// quick bounds (quick_ratio, real_quick_ratio) keeping exactly the texts they should.
TEST(SimilarityRatio, OneMatcherServesManyTexts) {
  const std::u32string b = U"sohp-garden-1019";
  RatioMatcher matcher(b);
  struct Case {
    std::u32string a;
    int m, t;
    bool reaches_06;  // both bounds >= 0.6
  };
  // In the first row "p-garden-1019" gives 13, then "s" and "h" match before it, while the swapped
  // "o" is lost: 15 of 32.
  const Case cases[] = {
      {U"shop-garden-1019", 15, 32, true},
      {U"garden-shop-1019", 11, 32, true},
      {U"cafe-orbit-1200", 5, 31, false},  // quick_ratio 0.52
      {U"sohp", 4, 20, false},             // lengths alone: 0.4
      {U"", 0, 16, false},
      {U"shop-garden-1019-shop-garden-1019", 15, 49, true},
  };
  // The second round asks the short texts again after the longest one, so leftovers of any text
  // would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_DOUBLE_EQ(matcher.ratio(c.a), 2.0 * c.m / c.t) << utf8_encode(c.a);
      EXPECT_EQ(matcher.may_reach(c.a, 0.6), c.reaches_06) << utf8_encode(c.a);
    }
  }
}

TEST(Utf8, CutsKeepWholeCharacters) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x94\xA7z";  // a é 🔧 z
  // Four characters in 8 bytes: 1 + 2 + 4 + 1.
  EXPECT_EQ(utf8_length(s), 4u);
  EXPECT_EQ(utf8_prefix(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(s, 9), s);
  EXPECT_EQ(utf8_suffix(s, 2), "\xF0\x9F\x94\xA7z");
  EXPECT_EQ(utf8_suffix(s, 0), "");
  EXPECT_EQ(utf8_encode(utf8_decode(s)), s);
  // The byte FF occurs in no valid UTF-8 text, so it becomes U+FFFD.
  EXPECT_EQ(utf8_decode("a\xFF"), (std::u32string{U'a', 0xFFFD}));
}

TEST(Utf8, DecodingReplacesEachByteOfABadSequence) {
  // The first row has valid sequences of 2, 3 and 4 bytes, the last being the highest code point.
  // In the bad rows the count of U+FFFD equals the count of bad bytes, and the "x" shows that
  // decoding resumes right after them.
  const std::pair<std::string, std::u32string> cases[] = {
      {"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF", U"\u00E9\u20AC\U0010FFFF"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},              // overlong "/"
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xF4\x90\x80\x80x", U"\uFFFD\uFFFD\uFFFD\uFFFDx"},  // beyond U+10FFFF
      {"\xE2\x82", U"\uFFFD\uFFFD"},              // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_decode(in), want) << in;
}

}  // namespace
}  // namespace vexo::utils
