/*
 * Checks the text helpers against exact bytes, most of the special ones written as hex escapes so
 * that the expected result does not hang on the source file's encoding. The tests share no state
 * and call the helpers directly. The UTF-8 cases go from single sequences to repair and quoting,
 * and the long-run test then puts the same inputs through quoting, repair, validation and
 * escaping, so that the four agree on what counts as a bad byte.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace halvo::text {
namespace {

TEST(Trim, EachSetOfCharactersFromBothEnds) {
  // The blank between the letters stays: trimming stops at the first character from each end that
  // is not in the set.
  EXPECT_EQ(trim(" \t\r\n\f\va b\v\f\n\r\t "), "a b");
  // Form feed is not in kLineSpace, so it stops the trim at both ends and shields the blanks
  // inside it.
  EXPECT_EQ(trim("\f x \f", kLineSpace), "\f x \f");
  // The line end stops the trim in front, while the blank and the tab behind are both in kBlanks
  // and go.
  EXPECT_EQ(trim("\n x \t", kBlanks), "\n x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_end("  x \n"), "  x");
  EXPECT_EQ(trim_end(" \n"), "");
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("HTTPS://Example.COM/Path?Q=Z"), "https://example.com/path?q=z");
  EXPECT_EQ(ascii_lower("Sec-WebSocket-Accept"), "sec-websocket-accept");
  // The signs @ and [ stand right beside A-Z, and ` and { right beside a-z, so a range that is off
  // by one would change them.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 @[`{ 09"), "\xC3\x89t\xC3\x89 @[`{ 09");  // É stays
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(Utf8, SequenceLengthsOfWellFormedAndRefusedForms) {
  const std::vector<std::tuple<std::string, std::size_t>> cases = {
      {"a", 1},
      {"\xC3\xA9", 2},          // é
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // an emoji
      {"\xC0\xAF", 0},          // overlong '/'
      {"\xE0\x80\xAF", 0},      // overlong, three bytes
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xF0\x8F\xBF\xBF", 0},  // overlong, four bytes
      {"\xE2\x82", 0},          // cut short
      {"\x80", 0},              // a lone continuation byte
      {"\xFF", 0},
      {"", 0},
  };
  for (const auto& [bytes, length] : cases) {
    EXPECT_EQ(utf8_sequence_length(bytes), length) << testing::PrintToString(bytes);
    // The empty string is valid although its sequence length is 0. The other cases hold at most
    // one sequence, so they are valid exactly when it covers all their bytes.
    EXPECT_EQ(valid_utf8(bytes), bytes.empty() || (length > 0 && length == bytes.size()))
        << testing::PrintToString(bytes);
  }
}

TEST(Utf8, RepairReplacesEachBadByteAndKeepsTheRest) {
  EXPECT_EQ(repair_utf8("plain"), "plain");
  EXPECT_EQ(repair_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
  EXPECT_EQ(repair_utf8("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-short sequence: each of its bytes becomes one replacement character.
  EXPECT_EQ(repair_utf8("\xE2\x82"
                        "x"),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "x");
  // The lead byte starts no well-formed sequence here, and the two continuation bytes cannot start
  // one, which makes three replacements.
  EXPECT_EQ(repair_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(valid_utf8(repair_utf8("\xC0\xAF\x80\xF4\x90\x80\x80")));
}

TEST(JsonQuote, EscapesWhatJsonRequiresAndRepairsTheRest) {
  EXPECT_EQ(json_quote(""), "\"\"");
  EXPECT_EQ(json_quote("say \"hi\"\\"), R"("say \"hi\"\\")");
  EXPECT_EQ(json_quote("a\nb\rc\td\be\ff"), R"("a\nb\rc\td\be\ff")");
  // The length is given because a string built from the bare literal would end before the zero
  // byte.
  EXPECT_EQ(json_quote(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")");
  EXPECT_EQ(json_quote("\x7f/caf\xC3\xA9"), "\"\x7f/caf\xC3\xA9\"");
  EXPECT_EQ(json_quote("x\xFFy"), "\"x\xEF\xBF\xBDy\"");
}

// The scans pass over ASCII eight bytes at a time: each special byte is found at every offset
// of a long run, and what follows it is kept.
TEST(Utf8, SpecialBytesAtEachOffsetOfALongRun) {
  struct Case {
    std::string byte, quoted, repaired, escaped;
  } cases[] = {
      {"\"", R"(\")", "\"", "\""},
      {"\\", R"(\\)", "\\", "\\"},
      {"\n", R"(\n)", "\n", "\n"},
      {"\x1f", R"(\u001f)", "\x1f", "\x1f"},
      {"\x7f", "\x7f", "\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", R"(\u00e9)"},
      {"\xFF", "\xEF\xBF\xBD", "\xEF\xBF\xBD", R"(\ufffd)"},
  };
  for (const auto& c : cases) {
    // Twenty-one positions cover the starts of eight-byte groups (0, 8, 16) and their last bytes.
    // At 7 the two bytes of é fall into different groups.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'b');
      const std::string in = before + c.byte + after;
      EXPECT_EQ(json_quote(in), "\"" + before + c.quoted + after + "\"") << testing::PrintToString(in);
      EXPECT_EQ(repair_utf8(in), before + c.repaired + after) << testing::PrintToString(in);
      EXPECT_EQ(valid_utf8(in), c.byte != "\xFF") << testing::PrintToString(in);
      EXPECT_EQ(ascii_escaped(in), before + c.escaped + after) << testing::PrintToString(in);
    }
  }
}

TEST(AsciiEscaped, WritesEachCharacterOutsideAsciiAsItsEscape) {
  // Quotes, backslashes and control characters come back as they are, since the input is JSON text
  // already. For the pair: U+1F3B5 less 0x10000 is 0xF3B5, whose upper bits 0x3C give d83c and
  // whose lower ten bits 0x3B5 give dfb5.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"a":"plain \n"})", R"({"a":"plain \n"})"},
      {"caf\xC3\xA9 \xE2\x82\xAC", R"(caf\u00e9 \u20ac)"},
      {"\xF0\x9F\x8E\xB5", R"(\ud83c\udfb5)"},  // above U+FFFF: a surrogate pair
      {"x\xFFy\xED\xA0\x80", R"(x\ufffdy\ufffd\ufffd\ufffd)"},
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_escaped(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halvo::text
