/*
 * Checks which marker blocks are removed, which near misses stay, and how the remaining text is
 * trimmed and cut. Most cases sit in one table of input, limit and expected output, with blocks
 * built by a helper; two further tests cover a long reply and a very large body.
 */
#include "vexo/utils/tool_markers.h"

#include <gtest/gtest.h>

namespace vexo::utils {
namespace {

const std::string kCall = "\xF0\x9F\x94\xA7";    // 🔧
const std::string kResult = "\xF0\x9F\x93\x8B";  // 📋

std::string block(const std::string& marker, const std::string& name, const std::string& fence,
                  const std::string& body) {
  // Ends right at the closing fence, so a case that wants the optional line break after a block
  // adds it itself.
  return marker + " **" + name + "**\n" + fence + "\n" + body + "\n```";
}

TEST(CleanToolMarkers, RemovesMarkerBlocks) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_len;
    std::string expected;
  };
  // Line breaks on both sides of a block go with it, which is why "Let me look." and "Found it."
  // end up joined. The body line starting with two backquotes does not close its block, since
  // three are needed. With a limit of 2 the result is still the full "...", one character over the
  // limit.
  const Case cases[] = {
      {"only marker blocks",
       block(kCall, "read_file", "```json", R"({"path": "a"})") + "\n" +
           block(kResult, "read_file", "```", "contents"),
       0, "(no response)"},
      {"text around blocks",
       "Let me look.\n" + block(kCall, "web_search", "```json", "{}") + "\nFound it.", 0,
       "Let me look.Found it."},
      {"multi-line body up to the first closing fence",
       "A\n" + block(kResult, "ls", "```", "line1\nline2\n``not yet") + "\nB", 0, "AB"},
      {"shortest body: second block kept separate",
       block(kCall, "a", "```", "x") + "mid" + block(kCall, "b", "```", "y") + "end", 0, "midend"},
      {"empty body", "x" + kCall + " **t**\n```json\n\n```" + "y", 0, "xy"},
      {"no closing fence: left alone", "keep " + kCall + " **t**\n```json\nno end", 0,
       "keep " + kCall + " **t**\n```json\nno end"},
      {"name must be word characters", kCall + " **bad-name**\n```\nx\n```", 0,
       kCall + " **bad-name**\n```\nx\n```"},
      {"other emoji untouched", "\xF0\x9F\x98\x80 **t**\n```\nx\n```", 0,
       "\xF0\x9F\x98\x80 **t**\n```\nx\n```"},
      {"other fence language is not a block", kCall + " **t**\n```python\nx\n```", 0,
       kCall + " **t**\n```python\nx\n```"},
      {"white space trimmed", " \n\t hello \n ", 0, "hello"},
      {"empty text", "", 0, "(no response)"},
      {"max_len 10 on 20 characters", "abcdefghijklmnopqrst", 10, "abcdefg..."},
      {"max_len equal to length: unchanged", "abcdefghij", 10, "abcdefghij"},
      {"max_len zero: no limit", std::string(3000, 'a'), 0, std::string(3000, 'a')},
      {"max_len counts characters, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 5,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"cut on a character boundary", "\xF0\x9F\x98\x80\xC3\xA9" + std::string("abcdef"), 5,
       "\xF0\x9F\x98\x80\xC3\xA9..."},
      {"tiny max_len never keeps more", "abcdef", 2, "..."},
      {"marker removed before truncation", block(kCall, "t", "```", std::string(50, 'z')) + "ok",
       10, "ok"},
  };
  for (const auto& c : cases) {
    // The case name tells the rows apart when one fails, as they all share this line.
    EXPECT_EQ(clean_tool_markers(c.text, c.max_len), c.expected) << c.name;
  }
}

TEST(CleanToolMarkers, SmsLengthOnLongReply) {
  const std::string reply(2000, 'x');
  const auto out = clean_tool_markers(reply, 1600);
  // The reply is plain ASCII, so bytes and characters count the same here.
  EXPECT_EQ(out.size(), 1600u);
  // 1600 - 3 = 1597 characters are kept, so the dots start at index 1597.
  EXPECT_EQ(out.substr(1597), "...");
}

TEST(CleanToolMarkers, LongBodyIsLinear) {
  // A huge body must not blow the stack (a backtracking regex would).
  const std::string body(2'000'000, 'b');
  // The block touches "a" and "c" without line breaks, so both neighbours must survive. The
  // closing fence is found by one forward search over the two million bytes.
  EXPECT_EQ(clean_tool_markers("a" + block(kCall, "t", "```", body) + "c"), "ac");
}

}  // namespace
}  // namespace vexo::utils
