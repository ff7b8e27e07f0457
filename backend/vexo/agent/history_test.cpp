/*
 * Checks the token estimates, the tiered shortening of a history, the repair of tool pairs, the
 * condensing of tool blocks and the verdicts of LoopDetector. Messages are built from runs of a
 * single letter, so their cost follows directly from their length, and many expected values are
 * exact results of the integer arithmetic in history.cpp. Changing a limit or a rounding there
 * therefore means working out the numbers here again.
 */
#include "vexo/agent/history.h"

#include <gtest/gtest.h>

#include <string>

namespace vexo {
namespace {

namespace json = boost::json;

json::object msg(const std::string& role, const std::string& content) {
  return json::object{{"role", role}, {"content", content}};
}

// Must match what find_tool_blocks expects byte for byte, including the json fence, which
// result_block leaves out; otherwise the text passes through uncondensed.
std::string call_block(const std::string& name, const std::string& args) {
  return "🔧 **" + name + "**\n```json\n" + args + "\n```";
}
std::string result_block(const std::string& name, const std::string& result) {
  return "📋 **" + name + "**\n```\n" + result + "\n```";
}

TEST(TokenEstimates, CountCharactersImagesAndOverhead) {
  EXPECT_EQ(estimate_tokens(""), 0);
  EXPECT_EQ(estimate_tokens("abcd"), 1);
  EXPECT_EQ(estimate_tokens("abcde"), 2);
  EXPECT_EQ(estimate_tokens("ééééé"), 2);  // characters, not bytes
  // 25 characters make 10 tokens, two images 340 and the overhead 4, hence 354. The address inside
  // the image parts adds nothing.
  json::array parts{json::object{{"type", "text"}, {"text", std::string(25, 'x')}},
                    json::object{{"type", "image_url"}, {"image_url", json::object{{"url", "data:"}}}},
                    json::object{{"type", "image_url"}, {"image_url", json::object{{"url", "data:"}}}}};
  EXPECT_EQ(estimate_message_tokens(json::object{{"role", "user"}, {"content", parts}}), 354);
  EXPECT_EQ(extract_message_text(json::object{{"role", "user"}, {"content", parts}}),
            std::string(25, 'x') + " [+2 image(s)]");
  // 5 characters make 2 tokens, plus the overhead of 4.
  EXPECT_EQ(estimate_message_tokens(msg("user", "hello")), 6);
  EXPECT_EQ(estimate_tools_tokens({}), 0);
  // [{"type": "function", "function": {"name": "a", "description": "", "parameters": {}}}]
  EXPECT_EQ(estimate_tools_tokens({llm::ToolDefinition{"a", "", {}}}), 34);
}

TEST(TruncateMessagesToFit, FitsTheBudgetInTiers) {
  json::array ten;
  // Each message costs 1600 + 4 tokens, 16040 together, well below the 75000 that the default
  // limit leaves after the reserve.
  for (int i = 0; i < 10; ++i) ten.push_back(msg(i % 2 ? "assistant" : "user", std::string(4000, 'a' + i)));
  // Fits: returned unchanged.
  EXPECT_EQ(truncate_messages_to_fit(ten, 0), ten);
  // Fixed costs above the budget: the last message alone.
  const auto last = truncate_messages_to_fit(ten, 76000);
  // 80000 - 76000 - 5000 is negative, which takes the early exit before any tier is built.
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], ten[9]);

  // 10 messages of 400 tokens over a budget of 3000 (+5000 reserve): one old-tier summary, 3
  // middle, 6 recent.
  json::array small;
  // Each costs 404 tokens, so 4040 in all against 3000 available, which forces the tiers.
  for (int i = 0; i < 10; ++i) small.push_back(msg(i % 2 ? "assistant" : "user", std::string(1000, 'a' + i)));
  const auto fitted = truncate_messages_to_fit(small, 0, 8000);
  ASSERT_EQ(fitted.size(), 10u);
  EXPECT_EQ(fitted[0].at("role"), "system");
  EXPECT_TRUE(std::string(fitted[0].at("content").as_string()).starts_with("📜 Historique (1 msgs):\nU: aaaa"));
  // Middle messages: truncated keeping both ends to max(80, (5000 - used) / 4 / 3) tokens.
  const std::string middle(fitted[1].at("content").as_string());
  // The summary costs 37 tokens, so each middle message gets 246 tokens or 615 characters, and its
  // 1000 characters have to be cut.
  EXPECT_NE(middle.find(" [...] "), std::string::npos);
  long long total = 0;
  for (const auto& m : fitted) total += estimate_message_tokens(m.as_object());
  EXPECT_LE(total, 3000);
  EXPECT_NE(std::string(fitted[9].at("content").as_string()).find(" [...] "), std::string::npos)
      << "the last one cut to the room left";
  // The summary, the middle tier and five recent messages come to 2801 tokens, so only the sixth
  // recent one exceeds 3000 and is cut.
  EXPECT_EQ(fitted[8].at("content").as_string().size(), 1000u);

  json::array nine(small.begin(), small.begin() + 9);
  // 7500 leaves 2500 tokens against a cost of 3636, so the tiers are used, but 6 recent and 3
  // middle messages leave nothing to summarize.
  const auto nine_fitted = truncate_messages_to_fit(nine, 0, 7500);
  EXPECT_EQ(nine_fitted[0].at("role"), "user") << "9 messages: no old tier";
}

TEST(TruncateMessagesToFit, OldTierKeepsFourBriefsOrFirstTwoAndLast) {
  for (int old : {4, 5}) {
    json::array msgs;
    // The 9 extra messages fill the recent and middle tiers, so exactly `old` of them reach the
    // summary. The leading number shows which ones survive.
    for (int i = 0; i < old + 9; ++i) msgs.push_back(msg("user", std::to_string(i) + std::string(3000, 'x')));
    const auto fitted = truncate_messages_to_fit(msgs, 0, 5400);  // available 400: 200 characters
    const std::string summary(fitted[0].at("content").as_string());
    if (old == 4) {
      // Four briefs take 243 characters, above the limit of 200, but are kept whole: one newline
      // after the heading and three between them.
      EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 4) << summary;
    } else {
      // Five briefs take 304 characters, so the summary falls back to the first two, the marker
      // and the last: 188 characters, which need no further cut.
      EXPECT_NE(summary.find("\n[...]\nU: 4"), std::string::npos) << summary;
      EXPECT_NE(summary.find("U: 1"), std::string::npos);
      EXPECT_EQ(summary.find("U: 2"), std::string::npos);
    }
  }
}

TEST(ToolPairing, RepairsOrphansBothWays) {
  // One orphan of each kind: an answer whose call is not in the list, and a call that nobody
  // answers before the next user message.
  json::array msgs{
      json::object{{"role", "tool"}, {"tool_call_id", "gone"}, {"name", "read_file"}, {"content", "body"}},
      json::object{{"role", "assistant"},
                   {"content", "Reading."},
                   {"tool_calls", json::array{json::object{
                                      {"id", "c1"},
                                      {"type", "function"},
                                      {"function", json::object{{"name", "read_file"}, {"arguments", "{}"}}}}}}},
      msg("user", "next")};
  const auto out = sanitize_tool_messages(msgs);
  EXPECT_EQ(out[0], (json::object{{"role", "system"}, {"content", "[Previous read_file result: body]"}}));
  EXPECT_FALSE(out[1].as_object().contains("tool_calls"));
  EXPECT_EQ(out[1].at("content"), "Reading.\n[Called: read_file]");
}

TEST(CondenseToolCalls, ShortensBlocksAndEphemeralResults) {
  // The extra blanks in the arguments show that white space is collapsed to one blank, not
  // removed.
  const std::string text = call_block("read_file", "{\"path\":   \"a.txt\"}") + "\n" +
                           result_block("read_file", "line one\nline two") + "\n" +
                           result_block("write_file", "ok done");
  EXPECT_EQ(condense_tool_calls(text, false, false),
            "🔧 read_file({\"path\": \"a.txt\"})\n📋 read_file: line one line two\n📋 write_file: ok done");
  // Ephemeral and ordinary results side by side: read_file gets its placeholder, where 17 counts
  // both lines and the newline between them, while write_file is only marked as ok.
  EXPECT_EQ(condense_tool_calls(text, true, true),
            "[read_file]\n[📄 lu: line one... (17c)]\n[write_file→ok]");
  EXPECT_EQ(clean_tool_formatting(text), "[tool]\n[result]\n[result]");
  EXPECT_EQ(smart_truncate_content(std::string(100, 'a'), 40), std::string(40, 'a') + "...");
  // 60 gives a head of 15 (ten digits and five x) and a tail of 35 (25 x and ten letters).
  EXPECT_EQ(smart_truncate_content("0123456789" + std::string(80, 'x') + "abcdefghij", 60),
            "0123456789xxxxx [...] " + std::string(25, 'x') + "abcdefghij");
}

TEST(LoopDetector, Verdicts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> calls;
    bool looping;
  };
  // Numbers the arguments across all names, so no two calls are identical and the three-in-a-row
  // rule cannot decide these cases.
  auto many = [](std::vector<std::pair<std::string, int>> spec) {
    std::vector<std::pair<std::string, std::string>> out;
    int n = 0;
    for (const auto& [name, count] : spec) {
      for (int i = 0; i < count; ++i) out.emplace_back(name, std::to_string(n++));
    }
    return out;
  };
  // The cases of three calls stay below the window of 10, so only the rule on identical calls
  // applies to them; the others fill the window exactly.
  const Case cases[] = {
      {"three identical calls", {{"read_file", "a"}, {"read_file", "a"}, {"read_file", "a"}}, true},
      {"three calls, different arguments", {{"read_file", "a"}, {"read_file", "b"}, {"read_file", "c"}}, false},
      {"one name fills 6 of 10", many({{"grep", 2}, {"read_file", 6}, {"glob_files", 2}}), true},
      {"one name fills 5 of 10", many({{"grep", 3}, {"read_file", 5}, {"glob_files", 2}}), false},
      {"high-cost tool 4 of 10 as the most frequent",
       many({{"smart_script", 4}, {"grep", 3}, {"glob_files", 3}}), true},
      {"high-cost tool 4 of 10 behind another name", many({{"read_file", 5}, {"smart_script", 4}, {"grep", 1}}),
       false},
  };
  for (const auto& c : cases) {
    LoopDetector d;
    for (const auto& [name, args] : c.calls) d.record_tool_call(name, args);
    EXPECT_EQ(d.is_looping(), c.looping) << c.name;
  }

  LoopDetector d;
  const std::string a = std::string(50, 'a') + std::string(50, 'b');
  std::string b = a;
  // One character of 100 differs, so the responses are alike without being equal.
  b[10] = 'z';
  d.record_response(a);
  d.record_response(b);
  EXPECT_TRUE(d.is_looping()) << "responses 99% alike";
  // Without this the two similar responses would still be in the queue, along with the empty ones
  // added next.
  d.reset();
  d.record_response("");
  d.record_response("");
  EXPECT_FALSE(d.is_looping()) << "two empty responses";
  // Detections are counted only through this call: the loop found above has not raised the count,
  // so the first one is not yet enough to stop.
  d.record_detection();
  EXPECT_FALSE(d.should_force_stop());
  d.record_detection();
  EXPECT_TRUE(d.should_force_stop());
}

}  // namespace
}  // namespace vexo
