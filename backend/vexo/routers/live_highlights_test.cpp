// The live highlights of a meeting against the fake cloud's model gateway: what the model is
// sent, how each answer shape is read, and how the answer becomes highlights and groups with
// stable ids. The clock is fixed, so the request time is known.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>

#include "net/app.h"
#include "net/runtime.h"
#include "testing/fake_cloud_driver.h"
#include "testing/stub_cloud.h"
#include "vexo/routers/cloud_call.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace {

using namespace llm::fake_cloud;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Whole seconds, so a highlight timed by its line prints without a fraction: kBaseMs + 2000 comes
// out as 2026-05-06T07:00:02+00:00. That makes it easy to tell from kNow, which carries
// microseconds.
constexpr std::int64_t kBaseMs = 1778050800000;  // 2026-05-06T07:00:00Z
// The instant that SetUp() gives the clock, in the route's output format. A highlight or group
// whose line gives no time is expected to carry exactly this text.
constexpr const char* kNow = "2026-05-06T07:08:09.250000+00:00";
constexpr const char* kPath = "/api/recap/0a0a0a0a-0000-4000-8000-000000000001/live-highlights";


// Drives the live highlights route through an in-process app. A test queues the gateway's next
// answer, posts a transcript, then checks both the reply and the request that the fake cloud
// logged. The answer has to be queued before the post, since the post is what consumes it. The log
// grows over the whole test, so the helpers look at its newest entry, and the clock is swapped for
// the length of each test.
class LiveHighlightsTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // Copied before the replacement below, because net::clock() is shared state that outlives this
    // test.
    saved_clock_ = net::clock();
    using namespace std::chrono;
    const auto now = sys_days(year(2026) / 5 / 6) + hours(7) + minutes(8) + seconds(9) +
                     milliseconds(250);
    // The lambda holds its own copy of the time, so it stays valid after SetUp() returns and gives
    // the same instant on each call.
    net::clock().now_system = [now] { return now; };
    configure(false, {{"LANGUAGE", "fr"}});
    org_ = seed_personal_account(fake());
    sign_in();
    // chat_path() is built from org_, so the signed-in client has to resolve to that same
    // organisation; otherwise scripted answers and log lookups would sit under another path.
    ASSERT_EQ(run(client()->get_org_id()), org_);
    app_.include(recap_router());
  }
  void TearDown() override {
    // Without this the next test in the process would still run at the fixed time.
    net::clock() = saved_clock_;
    CloudTest::TearDown();
  }

  cloud_call::Reply post(const std::string& body) {
    return cloud_call::call(app_, "POST", kPath, body);
  }
  cloud_call::Reply post(const json::value& body) { return post(json::serialize(body)); }

  // Serves both to script raw answers and to find the logged requests, so the two cannot drift
  // apart.
  std::string chat_path() const { return "/api/v1/openai-proxy/" + org_ + "/chat/completions"; }
  // The gateway's next answer, as its service gives it.
  void answer(const std::string& content) {
    // Only the assistant's text is given here; the fake gateway wraps it in a completion. Tests
    // that need control over the status, content type or body use raw_answer() instead.
    fake().admin("POST", "gateway/chat",
                 json::object{{"replies", json::array{json::object{{"content", content}}}}});
  }
  void answer_json(const json::value& payload) { answer(json::serialize(payload)); }
  // The gateway's next answer, raw.
  void raw_answer(int status, const std::string& type, const std::string& text) {
    // The script matches on method and path and replaces the gateway's whole response, which lets
    // a test send event streams, error statuses and broken JSON.
    fake().script({json::object{{"method", "POST"},
                                {"path", chat_path()},
                                {"status", status},
                                {"headers", json::object{{"content-type", type}}},
                                {"text", text}}});
  }
  std::vector<json::object> chat_requests() {
    std::vector<json::object> out;
    for (const auto& e : fake().log({{"path", chat_path()}})) {
      // Requests logged without a JSON object body are skipped, so callers can read fields from
      // each entry directly.
      const auto* j = e.as_object().if_contains("json");
      if (j && j->is_object()) out.push_back(j->as_object());
    }
    return out;
  }
  std::string last_user_message() {
    const auto chats = chat_requests();
    // The placeholder turns a call that never happened into a readable mismatch, where back() on
    // an empty vector would be undefined behaviour.
    if (chats.empty()) return "<no request>";
    // Message 0 is the system prompt and message 1 the user's, the order that the first test
    // checks.
    return std::string(chats.back().at("messages").as_array().at(1).at("content").as_string());
  }

  // `n` lines, line i at kBaseMs + i seconds, saying "line <i>".
  static json::array lines(int n) {
    json::array out;
    for (int i = 1; i <= n; ++i) {
      out.push_back(json::object{{"source", i % 2 ? "me" : "other"},
                                 {"text", "line " + std::to_string(i)},
                                 {"ts_ms", kBaseMs + i * 1000}});
    }
    return out;
  }
  // A null language means no hint, which leaves the choice of labels to the configured LANGUAGE.
  static json::object body(json::array transcript, json::value language = nullptr) {
    return json::object{{"transcript", std::move(transcript)}, {"language", std::move(language)}};
  }
  static std::vector<std::string> texts(const cloud_call::Reply& r) {
    std::vector<std::string> out;
    for (const auto& h : r.body.at("highlights").as_array())
      out.emplace_back(h.at("text").as_string());
    return out;
  }

  net::App app_;
  std::string org_;
  net::Clock saved_clock_;
};

// Checks the exact prompt and the request's fixed parameters, then the label language, then the
// case where there is nothing to send.
TEST_F(LiveHighlightsTest, TheModelReadsNumberedLabelledLines) {
  // Each entry has its own edge: text to trim, a blank line that must not use up a number, a null
  // time, and a source outside the usual two. "Me" with a capital is labelled Other, so the source
  // is matched by exact case. The blank second entry is why "Hi there" becomes L2 and not L3.
  const json::array transcript{
      json::object{{"source", "me"}, {"text", "  Hello  "}, {"ts_ms", kBaseMs}},
      json::object{{"source", "other"}, {"text", "   "}},
      json::object{{"source", "Me"}, {"text", "Hi there"}, {"ts_ms", nullptr}},
      json::object{{"source", "system"}, {"text", "Budget?"}}};
  answer(R"({"groups": []})");
  // The padded upper-case hint must still select the English labels, although the interface
  // language is French.
  ASSERT_EQ(post(body(transcript, " EN ")).status, 200);
  EXPECT_EQ(last_user_message(),
            "Meeting transcript:\n```\n[L1] Me: Hello\n[L2] Other: Hi there\n[L3] Other: "
            "Budget?\n```\n\nReturn the JSON object as defined.");
  // Taken by value: chat_requests() returns a temporary vector, and a reference into it would
  // dangle after this statement.
  const auto chat = chat_requests().back();
  EXPECT_EQ(chat.at("model"), std::string("claude-4.5-sonnet"));
  EXPECT_EQ(chat.at("temperature").to_number<double>(), 0.2);
  EXPECT_EQ(chat.at("max_tokens").to_number<int>(), 1500);
  EXPECT_EQ(chat.at("stream"), json::value(false));
  const auto& system = chat.at("messages").as_array().at(0).as_object();
  EXPECT_EQ(system.at("role"), std::string("system"));
  EXPECT_THAT(std::string(system.at("content").as_string()),
              StartsWith("You continuously extract notable items"));

  // Without a hint the interface language chooses the labels.
  answer(R"({"groups": []})");
  ASSERT_EQ(post(body(transcript)).status, 200);
  EXPECT_THAT(last_user_message(), HasSubstr("[L1] Moi: Hello\n[L2] Autre: Hi there"));

  // Nothing to read: no model call.
  const auto before = chat_requests().size();
  const auto blank = post(body({json::object{{"source", "me"}, {"text", " \n "}}}));
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, json::parse(R"({"highlights":[],"groups":[],"debug":null})"));
  EXPECT_EQ(chat_requests().size(), before);
}

// The line budget drops whole lines from the old end and marks the cut with an ellipsis, while the
// line numbers stay those of the full transcript.
TEST_F(LiveHighlightsTest, ALongTranscriptKeepsItsNewestLines) {
  // 13 lines of 1011 characters each (with their line feed): the newest 11 fit in 12000.
  json::array transcript;
  for (int i = 1; i <= 13; ++i) {
    transcript.push_back(json::object{{"source", "me"},
                                      {"text", std::string(1000, static_cast<char>('a' + i))},
                                      {"ts_ms", kBaseMs + i * 1000}});
  }
  answer(R"({"highlights": [{"text": "From the start", "at": 1}]})");
  const auto r = post(body(transcript));
  ASSERT_EQ(r.status, 200) << r.detail();
  const std::string message = last_user_message();
  EXPECT_THAT(message, StartsWith("Meeting transcript:\n```\n\u2026\n[L3] Moi: ddd"));
  EXPECT_THAT(message, Not(HasSubstr("[L2]")));
  EXPECT_THAT(message, HasSubstr("[L13] Moi: nnn"));
  // A dropped line still gives its time.
  EXPECT_EQ(r.body.at("highlights").at(0).at("created_at"),
            std::string("2026-05-06T07:00:01+00:00"));

  // The newest line alone over the budget: only the ellipsis line remains.
  answer(R"({"groups": []})");
  // A line is never cut to fit: 13000 characters drop out as a whole, and the model is still
  // called with an empty transcript.
  ASSERT_EQ(post(body({json::object{{"source", "me"}, {"text", std::string(13000, 'z')}}})).status,
            200);
  EXPECT_EQ(last_user_message(),
            "Meeting transcript:\n```\n\u2026\n\n```\n\nReturn the JSON object as defined.");
}

// Runs one table of gateway responses through the same post. The cases vary the envelope
// (completion, parts, stream, bare text) and the list's key (groups, highlights, points, items, or
// no key at all), and each must yield just the expected texts.
TEST_F(LiveHighlightsTest, EveryAnswerShapeIsRead) {
  const std::string groups = R"({"groups": [{"topic": "T", "points": ["A"]}]})";
  struct Case {
    const char* name;
    std::string type;
    std::string text;
    std::vector<std::string> expected;
  };
  // Takes a json::value because a completion's content may be one string or an array of parts.
  auto completion = [](json::value content) {
    return json::serialize(json::object{
        {"choices", json::array{json::object{
                        {"message", json::object{{"role", "assistant"}, {"content", content}}}}}}});
  };
  // The split cases only parse once their pieces are joined. In the first event stream the two
  // deltas make {"items": [{"text": "C"}]}, while the comment, the unreadable data line and the
  // empty choices between them must be passed over. In the parts case the image part has a text
  // too, which would break the JSON if it were included. The last two cases fix the search order:
  // the first readable value wins, and a brace that opens nothing valid does not end the search.
  const Case cases[] = {
      {"fenced JSON in a completion", "application/json",
       completion(json::string("```json\n" + groups + "\n```")), {"A"}},
      {"content parts joined", "application/json; charset=utf-8",
       completion(json::array{json::object{{"type", "text"}, {"text", R"({"highlights": )"}},
                              json::object{{"type", "image"}, {"text", "ignored"}},
                              json::object{{"type", "output_text"}, {"text", R"([{"text": "B"}]})"}}}),
       {"B"}},
      {"top-level content", "application/json",
       json::serialize(json::object{{"content", R"({"points": [{"text": "G"}]})"}}), {"G"}},
      {"event stream although not asked for", "text/event-stream",
       "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"items\\\": [{\\\"text\\\"\"}}]}\n\n"
       ": comment\ndata: not json\n\ndata: {\"choices\":[]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":[{\"text\":\": \\\"C\\\"}]}\"}]}}]}\n\n"
       "data: [DONE]\n\n",
       {"C"}},
      {"event stream sent as text", "text/plain",
       "\ndata: {\"choices\":[{\"message\":{\"content\":\"[{\\\"text\\\": \\\"S\\\"}]\"}}]}\n",
       {"S"}},
      {"prose, then two objects", "text/plain",
       R"(Sure! {"items": [{"text": "D"}]} and {"items": [{"text": "E"}]})", {"D"}},
      {"a broken object before a valid list", "text/plain", R"({oops [{"text": "F"}] )", {"F"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted once per case, right before its post, so an answer cannot be left over for the next
    // case.
    raw_answer(200, c.type, c.text);
    const auto r = post(body(lines(2)));
    ASSERT_EQ(r.status, 200) << r.detail();
    EXPECT_EQ(texts(r), c.expected) << json::serialize(r.body);
  }
}

// Follows one rich answer through flattening, deduplication, ids and times, then polls again to
// show that the ids depend on the content alone.
TEST_F(LiveHighlightsTest, HighlightsGetStableIdsGroupsAndTimes) {
  // The entries cover the rules one by one: trimmed text, nested suggestions as text or object,
  // to-do and follow-up kinds, a point without text whose suggestion survives, bare strings, and
  // values such as 42 that are dropped. The second and third groups repeat a point already seen.
  // The last group has no topic and uses "content" for its text.
  answer_json(json::parse(R"({"groups": [
    {"topic": "Pricing", "points": [
      {"text": " Budget is 10k ", "at": "L2",
       "suggestions": ["Send the quote", {"text": "Call back", "at": 3}, {"text": "Book a demo"}, 7]},
      {"text": "Budget is 10k", "kind": " TODO ", "at": 1},
      {"kind": "follow-up", "text": "Follow up Friday", "at": "#3"},
      {"text": "", "suggestions": [{"text": "Orphan"}]},
      "Plain point",
      42]},
    {"topic": " pricing ", "points": [{"text": "Budget is 10k"}]},
    {"title": "Timing", "points": [{"text": "Budget is 10k", "at": 2}]},
    "not a group",
    {"points": [{"content": "From content", "at": 0, "line": 2}]}
  ]})"));
  const auto r = post(body(lines(3)));
  ASSERT_EQ(r.status, 200) << r.detail();
  const std::string point = "66493cf79576";  // sha1("point::Budget is 10k")
  const std::string pricing = "8b1ed67f48f0";  // sha1("group::pricing")
  const auto& h = r.body.at("highlights").as_array();
  // One point, its three suggestions, four more entries under Pricing and one under General make
  // nine. The repeats of "Budget is 10k" as a point add nothing, even under another topic.
  ASSERT_EQ(h.size(), 9u) << json::serialize(h);
  EXPECT_EQ(h[0], json::parse(R"({"id":")" + point + R"(","kind":"point","text":"Budget is 10k",)" +
                              R"("created_at":"2026-05-06T07:00:02+00:00","group_id":")" +
                              pricing + R"(","parent_id":null})"));
  struct Row {
    const char* kind;
    const char* text;
    std::string created_at;
    json::value parent;
  };
  // Rows for h[1] to h[7], in answer order. A suggestion given as an object without a reference
  // takes its point's time (07:00:02 for "Book a demo"), while one given as plain text gets the
  // request time. "Orphan" has no parent because its point had no text.
  const Row rows[] = {
      {"suggestion", "Send the quote", kNow, json::value(point)},
      {"suggestion", "Call back", "2026-05-06T07:00:03+00:00", json::value(point)},
      {"suggestion", "Book a demo", "2026-05-06T07:00:02+00:00", json::value(point)},
      {"suggestion", "Budget is 10k", "2026-05-06T07:00:01+00:00", nullptr},
      {"suggestion", "Follow up Friday", "2026-05-06T07:00:03+00:00", nullptr},
      {"suggestion", "Orphan", kNow, nullptr},
      {"point", "Plain point", kNow, nullptr},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].text);
    const auto& o = h[i + 1].as_object();
    EXPECT_EQ(o.at("kind"), std::string(rows[i].kind));
    EXPECT_EQ(o.at("text"), std::string(rows[i].text));
    EXPECT_EQ(o.at("created_at"), rows[i].created_at);
    EXPECT_EQ(o.at("parent_id"), rows[i].parent);
    EXPECT_EQ(o.at("group_id"), pricing);
  }
  EXPECT_EQ(h[8].at("text"), std::string("From content"));
  EXPECT_EQ(h[8].at("group_id"), std::string("1a6c327952b6"));
  // The same text as a suggestion is another highlight.
  EXPECT_EQ(h[4].at("id"), std::string("33ec468e44ef"));
  EXPECT_EQ(r.body.at("groups"),
            json::parse(R"([{"id":")" + pricing +
                        R"(","topic":"Pricing","created_at":"2026-05-06T07:00:01+00:00"},)" +
                        R"({"id":"f9cd2b4382fd","topic":"Timing","created_at":")" + kNow + R"("},)" +
                        R"({"id":"1a6c327952b6","topic":"General","created_at":"2026-05-06T07:00:02+00:00"}])"));
  EXPECT_TRUE(r.body.at("debug").is_null());

  // Another poll with the same answer gives the same ids.
  answer_json(json::parse(R"({"groups": [{"topic": "PRICING", "points": ["Budget is 10k"]}]})"));
  const auto again = post(body(lines(3)));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body.at("highlights").at(0).at("id"), point);
  EXPECT_EQ(again.body.at("groups").at(0).at("id"), pricing);
}

TEST_F(LiveHighlightsTest, LineReferences) {
  answer_json(json::parse(R"({"highlights": [
    {"text": "a", "at": "L12"}, {"text": "b", "at": "l12"}, {"text": "c", "at": "#12"},
    {"text": "d", "at": "L#12"}, {"text": "e", "ref": " 12 "}, {"text": "f", "at": 0, "line": 12},
    {"text": "g", "at": "#L12"}, {"text": "h", "at": -3}, {"text": "i", "at": 12.5},
    {"text": "j", "at": true}, {"text": "k", "at": 99}, {"text": "l", "at": "12a"},
    {"text": "m", "kind": "follow-up"}, "a text is no highlight"]})"));
  const auto r = post(body(lines(12)));
  ASSERT_EQ(r.status, 200) << r.detail();
  std::vector<std::string> got;
  for (const auto& h : r.body.at("highlights").as_array()) {
    got.push_back(std::string(h.at("text").as_string()) + " " +
                  std::string(h.at("created_at").as_string()));
  }
  const std::string line12 = " 2026-05-06T07:00:12+00:00";
  const std::string now = std::string(" ") + kNow;
  EXPECT_THAT(got, ElementsAre("a" + line12, "b" + line12, "c" + line12, "d" + line12,
                               "e" + line12, "f" + line12, "g" + now, "h" + now, "i" + now,
                               "j" + now, "k" + now, "l" + now, "m" + now));
  // Index 12 is entry m: "follow-up" becomes a suggestion in a flat list just as it does inside a
  // group.
  EXPECT_EQ(r.body.at("highlights").at(12).at("kind"), std::string("suggestion"));
}

// Separates three outcomes: a failed gateway call is a 502, a readable reply without highlights is
// a 200 with diagnostics in "debug", and a request body of the wrong shape is a 422.
TEST_F(LiveHighlightsTest, FailuresAndDiagnostics) {
  const auto two = body(lines(2), "en");
  // The gateway's refusals and unreadable answers are 502.
  struct Failure {
    const char* name;
    int status;
    std::string type;
    std::string text;
    std::string detail_start;
  };
  // Only the start of each detail is compared, since what follows the non-JSON message is not
  // fixed here. The content type matters: "{not json" is an error because it claims to be JSON,
  // whereas plain text goes on to the search for an answer.
  const Failure failures[] = {
      {"error status", 500, "text/plain", "boom",
       "live-highlights LLM call failed: orbek /chat/completions 500: boom"},
      {"JSON that is not", 200, "application/json", "{not json",
       "live-highlights LLM call failed: non-JSON body from orbek proxy: "},
      {"JSON without text", 200, "application/json", R"({"foo": 1})",
       R"(live-highlights LLM call failed: unexpected chat-completions shape: {"foo":1})"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    raw_answer(f.status, f.type, f.text);
    const auto r = post(two);
    EXPECT_EQ(r.status, 502);
    EXPECT_THAT(r.detail(), StartsWith(f.detail_start));
  }

  // No JSON in the answer: empty lists and what was seen.
  answer("I could not find anything.");
  const auto none = post(two);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, json::parse(R"({"highlights":[],"groups":[],"debug":{"language":"en",
      "transcript_lines":2,"transcript_chars":34,"raw_preview":"I could not find anything.",
      "parse_error":"no JSON object or array found in highlights response"}})"));

  // A list of groups is read as flat highlights: none, one empty group.
  answer(R"([{"topic": "A", "points": ["x"]}])");
  // The object in the list has a topic and points but no text of its own, so it yields no
  // highlight; the General group is still reported, at the request time.
  const auto flat = post(two);
  ASSERT_EQ(flat.status, 200);
  EXPECT_EQ(flat.body.at("highlights"), json::array());
  EXPECT_EQ(flat.body.at("groups"),
            json::parse(std::string(R"([{"id":"1a6c327952b6","topic":"General","created_at":")") +
                        kNow + R"("}])"));
  const auto& debug = flat.body.at("debug").as_object();
  EXPECT_EQ(debug.at("parsed_shape"), json::parse(R"({"type":"list","len":1})"));
  EXPECT_EQ(debug.at("group_count").to_number<int>(), 1);
  EXPECT_EQ(debug.at("dropped").to_number<int>(), 0);
  // An object answer is described by its keys, where a list is described by its length.
  answer(R"({"groups": [5], "note": 1})");
  EXPECT_EQ(post(two).body.at("debug").at("parsed_shape"),
            json::parse(R"({"type":"dict","keys":["groups","note"]})"));

  // The gateway itself unavailable.
  {
    // The stub first reports the proxy as available with a base URL, so the failure comes from the
    // missing token; then it reports the proxy as unavailable, which has its own message.
    llm::StubCloud gateway;
    gateway.script.is_orbek_proxy_available = [] { return true; };
    gateway.script.orbek_base_url = [] { return std::optional<std::string>("http://127.0.0.1:9"); };
    EXPECT_EQ(post(two).detail(),
              "live-highlights LLM call failed: Orbek auth unavailable (no Supabase JWT)");
    gateway.script.is_orbek_proxy_available = [] { return false; };
    EXPECT_EQ(post(two).detail(),
              "live-highlights LLM call failed: Orbek proxy not available (not authenticated or "
              "no org cached)");
  }

  // Bodies the route cannot read.
  for (const char* bad : {R"({})", R"({"transcript": [{"text": "x"}]})",
                          R"({"transcript": [{"source": "me", "text": "x", "ts_ms": 1.5}]})",
                          R"({"transcript": ["x"]})"}) {
    SCOPED_TRACE(bad);
    // The std::string picks the overload that sends the text as it is; as a json::value it would
    // be serialized into a quoted JSON string.
    EXPECT_EQ(post(std::string(bad)).status, 422);
  }
}

}  // namespace
}  // namespace vexo::routers
