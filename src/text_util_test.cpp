/*
 * Checks the small text and timing helpers on fixed inputs, without starting processes or reading
 * the environment. The cases sit at the edges: invalid UTF-8, Base64 remainders, lines split
 * across feeds and malformed overrides.
 */
#include "text_util.h"

#include <gtest/gtest.h>

#include "supervisor/logs.h"
#include "text/text.h"
#include "timing.h"

namespace halvo::shell {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote_for_log(std::string_view("/a b/c")), "\"/a b/c\"");
  EXPECT_EQ(quote_for_log(std::string_view("a\"b\\c\nd\te\x01")), R"("a\"b\\c\nd\te\u{1}")");
  EXPECT_EQ(quote_for_log(std::string_view("é")), "\"é\"");
  EXPECT_EQ(quote_for_log(std::string_view("\xff")), R"("\xff")");
  EXPECT_EQ(dir_display(std::nullopt), "(unknown)");
}

TEST(Utf8, ValidAndLossy) {
  EXPECT_TRUE(text::valid_utf8("plain é € 𝄞"));
  // In order: a byte UTF-8 does not use, an overlong form, a surrogate, a cut-off sequence and a
  // value above U+10FFFF.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf5\x80\x80\x80"}) {
    EXPECT_FALSE(text::valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(text::repair_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Base64, PaddingByLength) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  // The explicit length keeps the final zero byte, which a plain literal would lose.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(LogLines, Format) {
  EXPECT_EQ(format_log_line(1700000000, "port=18741", false), "[1700000000] INFO port=18741");
  EXPECT_EQ(format_log_line(0, "x", true), "[0] ERROR x");
}

TEST(LineSplitter, LinesCarriageReturnsAndTheLastPiece) {
  std::vector<std::string> got;
  auto on = [&](std::string_view l) { got.emplace_back(l); };
  LineSplitter s;
  // "two" and "three" arrive in pieces and must be joined; the empty line between them is kept.
  s.feed("one\r\ntw", on);
  s.feed("o\n\nthr", on);
  s.feed("ee", on);
  // The last piece has no newline, so finish() must deliver it.
  s.finish(on);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(Intervals, OverridesByName) {
  Intervals base;
  Intervals v = apply_overrides(base, "watchdog_period=20,kill_grace=5,bogus=1,reap_wait=x,");
  EXPECT_EQ(v.watchdog_period.count(), 20);
  EXPECT_EQ(v.kill_grace.count(), 5);
  // "x" is not a number, so the default stays.
  EXPECT_EQ(v.reap_wait, base.reap_wait);
  EXPECT_EQ(v.watchdog_initial_delay.count(), 30000);
  EXPECT_EQ(base.watchdog_slow_period.count(), 60000);
}

}  // namespace
}  // namespace halvo::shell
