// The call analysis routes against the fake cloud's model gateway: the account is signed in and
// its organisation resolved, so each request reaches the gateway through the real model client;
// the gateway's answers are scripted per test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "net/app.h"
#include "vexo/agent/test_support.h"
#include "testing/fake_cloud_driver.h"
#include "vexo/llm/llm_client.h"
#include "vexo/routers/cloud_call.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace {

using namespace llm::fake_cloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// Drives the two phone analysis routes inside the process and checks both ends of the exchange. A
// test first queues model answers on the fake cloud, then posts a body to a route, then compares
// the reply; where the prompt matters it reads the chat request back from the fake's log. The
// order counts: an answer has to be queued before the post that uses it, one for each expected
// model call. Sign-in, model clients and timeouts live outside the fixture object, so SetUp and
// TearDown put them back around each test.
class PhoneAnalyzeTest : public CloudTest {
 protected:
  // The base comes first because the steps below use the fake cloud. The account is seeded before
  // connect(), which compares the resolved organisation with org_.
  void SetUp() override {
    CloudTest::SetUp();
    // This is a copy, taken before a test can change the shared settings through the reference
    // that llm_timeouts() returns.
    saved_timeouts_ = llm::llm_timeouts();
    llm::reset_clients();
    org_ = seed_personal_account(fake());
    connect();
    app_.include(phone_analyze_router());
  }
  // Signed in with the organisation resolved: the model gateway is available.
  void connect() {
    sign_in();
    // ASSERT_EQ returns from connect() only, not from its caller. When it fails during SetUp,
    // GoogleTest skips the test body.
    ASSERT_EQ(run(client()->get_org_id()), org_);
  }
  // Undoes the shared state in front of the base teardown, while the fake can still be reached.
  // The release repeats the one ModelFailuresAre500 sends after each case, since an ASSERT that
  // ends that test early skips its own.
  void TearDown() override {
    fake().admin("POST", "release", json::object{});
    llm::llm_timeouts() = saved_timeouts_;
    llm::reset_clients();
    CloudTest::TearDown();
  }

  // Sends the text exactly as given, which lets BadBodiesAre422 post an empty body or broken JSON.
  cloud_call::Reply post(const std::string& path, const std::string& body) {
    return cloud_call::call(app_, "POST", path, body);
  }
  // Serializes the value and hands it to the raw overload. A std::string argument picks the raw
  // overload instead, so it is sent as it stands and not as a quoted JSON string.
  cloud_call::Reply post(const std::string& path, const json::value& body) {
    return post(path, json::serialize(body));
  }

  // Queues the gateway's next answers (each a ChatReply of the fake).
  void script(json::array replies) {
    // Replies are used in array order, one per chat completion. Besides "content", the tests here
    // set "status", "stall_after" and "drop_after" to make the gateway fail.
    fake().admin("POST", "gateway/chat", json::object{{"replies", std::move(replies)}});
  }
  void answer(const std::string& content) { script({json::object{{"content", content}}}); }

  // The bodies of the chat completions the gateway received.
  std::vector<json::object> chat_requests() {
    // Built anew from the fake's log on each call. The log keeps growing within a test, so a test
    // that loops has to count from an earlier size, as LanguageTables does.
    std::vector<json::object> out;
    // The path holds the seeded organisation's id, so a request made under another organisation
    // would not be found.
    const std::string path = "/api/v1/openai-proxy/" + org_ + "/chat/completions";
    for (const auto& e : fake().log({{"path", path}})) {
      // Entries without a JSON object as body are skipped, so the size of the result counts only
      // well-formed chat requests.
      const auto* j = e.as_object().if_contains("json");
      if (j && j->is_object()) out.push_back(j->as_object());
    }
    return out;
  }
  // Relies on the message order system, then user, which StepMessagesInBothForms checks by role.
  // at() throws when the message is absent, which fails the test.
  std::string user_message(const json::object& chat) {
    return std::string(chat.at("messages").as_array().at(1).at("content").as_string());
  }
  std::string system_message(const json::object& chat) {
    return std::string(chat.at("messages").as_array().at(0).at("content").as_string());
  }

  // The transcript is chosen for its edge cases: the second segment is blank and has to be
  // dropped, and the third starts with two spaces that have to survive. The empty description
  // brings out the "No description" text, and a null next_step selects the final-step form of the
  // prompt.
  static json::object step_body(json::value next = nullptr, std::string language = "fr") {
    return json::object{
        {"transcript",
         json::array{json::object{{"text", "Bonjour, je vous appelle pour le devis."},
                                  {"track", "outbound"},
                                  {"timestamp", "2026-01-01T10:00:00Z"}},
                     json::object{{"text", "   "}, {"track", "inbound"}},
                     json::object{{"text", "  Oui, allez-y."}, {"track", "inbound"}}}},
        {"current_step", json::object{{"name", "Greeting"}, {"description", ""}}},
        {"next_step", std::move(next)},
        {"language", std::move(language)}};
  }
  // Holds no instruction fields; the test that needs them adds them to the returned object.
  static json::object analyze_body(std::string language = "fr") {
    return json::object{
        {"transcript",
         json::array{json::object{{"text", "Hello"}, {"track", "outbound"}},
                     json::object{{"text", "Hi, I need help."}, {"track", "inbound"}}}},
        {"duration", 93},
        {"language", std::move(language)}};
  }

  net::App app_;
  // Set by SetUp from the seeded account; connect() and chat_requests() depend on it.
  std::string org_;
  llm::LlmTimeouts saved_timeouts_;
};

constexpr const char* kStep = "/api/phone/analyze-step";
constexpr const char* kAnalyze = "/api/phone/analyze";

// Each row scripts one model answer and compares the whole reply, so a row also pins the fields
// the model left out: they come back as null, or false for should_advance.
TEST_F(PhoneAnalyzeTest, StepVerdictsAreReadByTheirMeaning) {
  struct Case {
    const char* name;
    const char* answer;
    const char* expected;  // the whole reply
  };
  // A text verdict is read without regard to case, outer spaces or quotes, so " False " and
  // "'False'" both give false, and a verdict that cannot be read ("maybe", a list) also gives
  // false, so the call does not advance by accident. Confidence takes numbers, decimal texts and
  // booleans: " 1e-1 " gives 0.1 and true gives 1.0, while "high", "inf" and "0x1" fall to 0.0. It
  // is not clamped, so 1.7 stays 1.7.
  const Case cases[] = {
      {"done", R"({"should_advance": true, "reason": "Greeted", "confidence": 0.9})",
       R"({"should_advance":true,"reason":"Greeted","confidence":0.9,"advice":null,"action_suggestion":null})"},
      {"not done with advice",
       R"({"should_advance": false, "reason": "No budget yet", "confidence": "0.8",
           "advice": "Ask for the budget.", "action_suggestion": "Quel est votre budget ?"})",
       R"({"should_advance":false,"reason":"No budget yet","confidence":0.8,"advice":"Ask for the budget.","action_suggestion":"Quel est votre budget ?"})"},
      {"text false", R"({"should_advance": "false", "reason": "r", "confidence": 0.4})",
       R"({"should_advance":false,"reason":"r","confidence":0.4,"advice":null,"action_suggestion":null})"},
      {"capital FALSE", R"({"should_advance": "FALSE", "confidence": 0.4})",
       R"({"should_advance":false,"reason":null,"confidence":0.4,"advice":null,"action_suggestion":null})"},
      {"spaced False", R"({"should_advance": " False ", "confidence": 0.4})",
       R"({"should_advance":false,"reason":null,"confidence":0.4,"advice":null,"action_suggestion":null})"},
      {"quoted inside the text", R"({"should_advance": "\"false\"", "confidence": 0.4})",
       R"({"should_advance":false,"reason":null,"confidence":0.4,"advice":null,"action_suggestion":null})"},
      {"single-quoted", R"({"should_advance": "'False'", "confidence": 0.4})",
       R"({"should_advance":false,"reason":null,"confidence":0.4,"advice":null,"action_suggestion":null})"},
      {"text True", R"({"should_advance": "True", "confidence": 0.7})",
       R"({"should_advance":true,"reason":null,"confidence":0.7,"advice":null,"action_suggestion":null})"},
      {"zero", R"({"should_advance": 0, "confidence": 0.3})",
       R"({"should_advance":false,"reason":null,"confidence":0.3,"advice":null,"action_suggestion":null})"},
      {"one", R"({"should_advance": 1, "confidence": 0.6})",
       R"({"should_advance":true,"reason":null,"confidence":0.6,"advice":null,"action_suggestion":null})"},
      {"unreadable text",
       R"({"should_advance": "maybe", "reason": "r", "confidence": 0.9, "advice": "Wait."})",
       R"({"should_advance":false,"reason":"r","confidence":0.9,"advice":"Wait.","action_suggestion":null})"},
      {"list", R"({"should_advance": [true], "confidence": 0.9})",
       R"({"should_advance":false,"reason":null,"confidence":0.9,"advice":null,"action_suggestion":null})"},
      {"missing", R"({"reason": "r", "confidence": 0.9})",
       R"({"should_advance":false,"reason":"r","confidence":0.9,"advice":null,"action_suggestion":null})"},
      // The other fields.
      {"confidence high, blank advice, numeric reason",
       R"({"should_advance": false, "reason": 5, "confidence": "high", "advice": "   ", "action_suggestion": 3})",
       R"({"should_advance":false,"reason":null,"confidence":0.0,"advice":null,"action_suggestion":null})"},
      {"confidence unclamped, empty reason kept",
       R"({"should_advance": true, "reason": "", "confidence": 1.7})",
       R"({"should_advance":true,"reason":"","confidence":1.7,"advice":null,"action_suggestion":null})"},
      {"confidence as spaced exponent text", R"({"should_advance": true, "confidence": " 1e-1 "})",
       R"({"should_advance":true,"reason":null,"confidence":0.1,"advice":null,"action_suggestion":null})"},
      {"confidence true", R"({"should_advance": true, "confidence": true})",
       R"({"should_advance":true,"reason":null,"confidence":1.0,"advice":null,"action_suggestion":null})"},
      {"confidence texts that are not decimals", R"({"should_advance": true, "confidence": "inf"})",
       R"({"should_advance":true,"reason":null,"confidence":0.0,"advice":null,"action_suggestion":null})"},
      {"confidence hexadecimal", R"({"should_advance": true, "confidence": "0x1"})",
       R"({"should_advance":true,"reason":null,"confidence":0.0,"advice":null,"action_suggestion":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    // A next step is given, so these verdicts are read after the ordinary prompt, not the
    // final-step one.
    const auto r = post(kStep, step_body(json::object{{"name", "Needs"}}));
    ASSERT_EQ(r.status, 200) << json::serialize(r.body);
    // Boost.JSON compares objects without regard to key order, which is why the order is checked
    // separately below. It does tell doubles from integers, so the expected texts write 0.0 and
    // 1.0.
    EXPECT_EQ(r.body, json::parse(c.expected));
    // The reply's fields in their order.
    std::vector<std::string> keys;
    for (const auto& kv : r.body.as_object()) keys.emplace_back(kv.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("should_advance", "reason", "confidence", "advice",
                                             "action_suggestion"));
  }
}

// How the JSON object is found in the model's answer, on the step route.
TEST_F(PhoneAnalyzeTest, AnswerParsing) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string detail_prefix;  // for failures
    // The default lets the failure rows leave this out; it is read only when status is 200.
    bool should_advance = false;
  };
  // The object is read from the first opening brace, and whatever follows its end is ignored. So
  // "Here you go: {...} and also {...}" yields the first object, while "Use {braces} {...}" fails
  // on the first brace and the good object after it is not tried. The two failure texts differ:
  // "no JSON object" when none is found to parse, "invalid JSON" when parsing starts and breaks.
  const Case cases[] = {
      {"plain", R"({"should_advance": true})", 200, "", true},
      {"surrounding white space", "\n\n  {\"should_advance\": true}  \n", 200, "", true},
      {"fence with language tag", "```json\n{\"should_advance\": true}\n```", 200, "", true},
      {"fence then prose", "```\n{\"should_advance\": true}\n```\nHope this helps!", 200, "", true},
      {"fence on one line", "```{\"should_advance\": true}```", 200, "", true},
      {"sentence before, another object after",
       "Here you go: {\"should_advance\": true} and also {\"should_advance\": false}", 200, "",
       true},
      {"text after the object", "{\"should_advance\": true}\nThe agent greeted the customer.", 200,
       "", true},
      {"no brace", "The step is done.", 502, "bad LLM response: no JSON object in LLM response"},
      {"empty", "", 502, "bad LLM response: no JSON object in LLM response"},
      {"unclosed fence on one line", "```json {\"should_advance\": true}", 502,
       "bad LLM response: no JSON object in LLM response"},
      {"only the first brace is tried", "Use {braces} {\"should_advance\": true}", 502,
       "bad LLM response: invalid JSON"},
      {"cut off", "{\"should_advance\": tru", 502, "bad LLM response: invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    const auto r = post(kStep, step_body());
    ASSERT_EQ(r.status, c.status) << json::serialize(r.body);
    if (c.status == 200) {
      EXPECT_EQ(r.body.at("should_advance"), c.should_advance);
    } else {
      // Only the start is compared, which leaves the parser free to add its own wording after
      // "invalid JSON".
      EXPECT_THAT(std::string(r.body.at("detail").as_string()), StartsWith(c.detail_prefix));
    }
  }
}

// Compares both prompt forms word for word, blank lines included, so any change to the prompt text
// has to be made here as well.
TEST_F(PhoneAnalyzeTest, StepMessagesInBothForms) {
  // Two posts follow, so two answers are queued.
  script({json::object{{"content", R"({"should_advance": false})"}},
          json::object{{"content", R"({"should_advance": false})"}}});
  ASSERT_EQ(
      post(kStep, step_body(json::object{{"name", "Needs"}, {"description", "Ask needs"}}, "fr-CA"))
          .status,
      200);
  // The null next step selects the final-step form, and "it" shows a language that gets the plain
  // English sentence.
  ASSERT_EQ(post(kStep, step_body(nullptr, "it")).status, 200);

  const auto chats = chat_requests();
  // A fatal check, because chats[0] and chats[1] are indexed below.
  ASSERT_EQ(chats.size(), 2u);
  const auto& first = chats[0];
  EXPECT_EQ(first.at("model"), "claude-4.6-sonnet");
  // to_number accepts an integer or a double, so the check does not depend on how the number was
  // stored.
  EXPECT_EQ(first.at("temperature").to_number<double>(), 0.2);
  EXPECT_EQ(first.at("max_tokens"), 300);
  EXPECT_EQ(first.at("messages").as_array().at(0).at("role"), "system");
  EXPECT_EQ(first.at("messages").as_array().at(1).at("role"), "user");
  EXPECT_THAT(system_message(first),
              StartsWith("You are an AI assistant analyzing a phone call conversation"));
  // The blank segment is dropped; the other texts are copied untrimmed.
  EXPECT_EQ(user_message(first),
            "The conversation is in French. Reason in English but respect the French context.\n\n"
            "Current step: Greeting\n"
            "Description: No description\n\n"
            "Next step: Needs\n"
            "Next step description: Ask needs\n\n"
            "Recent conversation:\n"
            "[AGENT] Bonjour, je vous appelle pour le devis.\n"
            "[CUSTOMER]   Oui, allez-y.\n\n"
            "Analyze if it's time to advance to the next step. Respond with JSON only.");
  // With no next step the prompt marks the current step as final, replaces the next-step lines
  // with one sentence and asks whether the objectives were completed.
  EXPECT_EQ(user_message(chats[1]),
            "The conversation is in English.\n\n"
            "Current step (FINAL STEP): Greeting\n"
            "Description: No description\n\n"
            "This is the LAST step of the call. There is no next step.\n\n"
            "Recent conversation:\n"
            "[AGENT] Bonjour, je vous appelle pour le devis.\n"
            "[CUSTOMER]   Oui, allez-y.\n\n"
            "Analyze if the objectives of this final step have been completed. If yes, "
            "should_advance should be true. Respond with JSON only.");
}

// The step prompt and the analysis prompt map a language code differently, so each code is sent to
// both routes and both results are checked.
TEST_F(PhoneAnalyzeTest, LanguageTables) {
  struct Case {
    const char* code;
    const char* instruction;  // first line of the step message
    const char* label;        // language of the written analysis
  };
  // Region and letter case do not matter: "fr-CA" is French and "EN-us" is English. The fallbacks
  // differ: an unknown or empty code gives the English instruction but a French analysis. "it" has
  // a label of its own, Italian, yet still takes the English instruction.
  const Case cases[] = {
      {"fr-CA", "The conversation is in French. Reason in English but respect the French context.",
       "French"},
      {"EN-us", "The conversation is in English.", "English"},
      {"de", "The conversation is in German. Reason in English but respect the German context.",
       "German"},
      {"it", "The conversation is in English.", "Italian"},
      {"xx", "The conversation is in English.", "French"},
      {"", "The conversation is in English.", "French"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("language '") + c.code + "'");
    // Requests of earlier rows stay in the log, so this row's two are found at before and before +
    // 1.
    const std::size_t before = chat_requests().size();
    // The queue order matches the posts below: the step verdict first, then the analysis.
    script({json::object{{"content", R"({"should_advance": true})"}},
            json::object{{"content", R"({"summary": "ok"})"}}});
    ASSERT_EQ(post(kStep, step_body(nullptr, c.code)).status, 200);
    ASSERT_EQ(post(kAnalyze, analyze_body(c.code)).status, 200);
    const auto chats = chat_requests();
    ASSERT_EQ(chats.size(), before + 2);
    // The added blank line pins the end of the sentence. Without it, "The conversation is in
    // English." would also match a prompt that went on with more text.
    EXPECT_THAT(user_message(chats[before]), StartsWith(std::string(c.instruction) + "\n\n"));
    EXPECT_THAT(system_message(chats[before + 1]),
                HasSubstr(std::string("call_disposition) in ") + c.label + ". This is"));
    // The analysis message carries the code as received.
    EXPECT_THAT(user_message(chats[before + 1]),
                StartsWith(std::string("Language: ") + c.code + "\n\n"));
  }
}

TEST_F(PhoneAnalyzeTest, AnalysisMessageAndModelSettings) {
  answer(R"({"summary": "ok"})");
  auto body = analyze_body("fr-CA");
  // A segment of white space only, which has to be absent from the transcript in the expected
  // message.
  body["transcript"].as_array().push_back(json::object{{"text", " \t"}, {"track", "inbound"}});
  // The outer spaces and the line break are trimmed before the text goes into the prompt, unlike
  // transcript texts, which are copied as they are.
  body["speech_instructions"] = "  Vouvoyer le client.\n";
  // Blank instructions drop their whole section, heading included, so the expected message goes
  // from the speech guidelines straight to the email ones.
  body["summary_instructions"] = "   ";
  body["email_instructions"] = "Signer « L'équipe ».";
  ASSERT_EQ(post(kAnalyze, body).status, 200);
  const auto chats = chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].at("model"), "claude-4.6-sonnet");
  EXPECT_EQ(chats[0].at("temperature").to_number<double>(), 0.2);
  EXPECT_EQ(chats[0].at("max_tokens"), 1500);
  EXPECT_THAT(system_message(chats[0]), StartsWith("You are a phone-call quality analyst."));
  EXPECT_THAT(system_message(chats[0]), ::testing::EndsWith("write in French."));
  EXPECT_EQ(user_message(chats[0]),
            "Language: fr-CA\n\n"
            "Duration (seconds): 93\n\n"
            "Agent speech guidelines:\nVouvoyer le client.\n\n"
            "Customer email guidelines:\nSigner « L'équipe ».\n\n"
            "Transcript:\n[AGENT] Hello\n[CUSTOMER] Hi, I need help.\n\n"
            "Return the JSON object as defined.");
}

TEST_F(PhoneAnalyzeTest, TranscriptTextStaysOutOfTheInfoLog) {
  // Created before the first post so that it captures the lines of all three requests.
  vexo::test_support::LogCapture log;
  // The third answer holds no brace, so the second analysis ends in 502 and the failure path's log
  // lines are checked too.
  script({json::object{{"content", R"({"should_advance": true})"}},
          json::object{{"content", R"({"summary": "ok"})"}}, json::object{{"content", "nothing"}}});
  ASSERT_EQ(post(kStep, step_body()).status, 200);
  ASSERT_EQ(post(kAnalyze, analyze_body()).status, 200);
  ASSERT_EQ(post(kAnalyze, analyze_body()).status, 502);
  // Without this the loop below would pass on an empty capture and prove nothing.
  ASSERT_FALSE(log.lines().empty());
  for (const auto& line : log.lines()) {
    // Debug lines may hold the conversation; the rule covers every other level.
    if (line.rfind("debug: ", 0) == 0) continue;
    // Two phrases come from step_body() and two from analyze_body(), so both routes are covered.
    for (const char* said : {"je vous appelle", "allez-y", "Hello", "I need help"}) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(said)));
    }
  }
}

TEST_F(PhoneAnalyzeTest, AnalysisReplyCoercion) {
  struct Case {
    const char* name;
    const char* answer;
    const char* expected;
  };
  // Point lists keep texts, even empty ones, and drop the rest: ["Polite", 1, "", null, "Clear"]
  // becomes ["Polite", "", "Clear"]; a value that is not a list becomes an empty list. Summary is
  // turned into text, so 3.5 gives "3.5" and a list gives its JSON, but false gives "". A blank
  // email becomes null, whereas an empty disposition stays "" and a numeric one becomes null.
  const Case cases[] = {
      {"all fields",
       R"(```json
{"positive_points": ["Polite", 1, "", null, "Clear"], "negative_points": ["Rushed"],
 "summary": "A short call.", "customer_email": "Bonjour,\nMerci.", "call_disposition": "resolved"}
```)",
       R"({"positive_points":["Polite","","Clear"],"negative_points":["Rushed"],"summary":"A short call.","customer_email":"Bonjour,\nMerci.","call_disposition":"resolved"})"},
      {"wrong kinds",
       R"({"positive_points": "Polite", "summary": false, "customer_email": "", "call_disposition": ""})",
       R"({"positive_points":[],"negative_points":[],"summary":"","customer_email":null,"call_disposition":""})"},
      {"summary as a number, blank email, numeric disposition",
       R"({"summary": 3.5, "customer_email": "  \n", "call_disposition": 2})",
       R"({"positive_points":[],"negative_points":[],"summary":"3.5","customer_email":null,"call_disposition":null})"},
      {"summary as a list", R"({"summary": ["a", "b"]})",
       R"({"positive_points":[],"negative_points":[],"summary":"[\"a\",\"b\"]","customer_email":null,"call_disposition":null})"},
      {"empty object", R"({})",
       R"({"positive_points":[],"negative_points":[],"summary":"","customer_email":null,"call_disposition":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    const auto r = post(kAnalyze, analyze_body());
    ASSERT_EQ(r.status, 200) << json::serialize(r.body);
    // As on the step route, this comparison ignores key order, so the keys are checked on their
    // own below.
    EXPECT_EQ(r.body, json::parse(c.expected));
    std::vector<std::string> keys;
    for (const auto& kv : r.body.as_object()) keys.emplace_back(kv.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("positive_points", "negative_points", "summary",
                                             "customer_email", "call_disposition"));
  }
  // The analysis route reports an answer without an object in the same words as the step route.
  answer("Sorry, I cannot analyse this call.");
  const auto r = post(kAnalyze, analyze_body());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.at("detail"), "bad LLM response: no JSON object in LLM response");
}

TEST_F(PhoneAnalyzeTest, NoConversationNeedsNoModel) {
  // Two ways of having nothing to analyse: no segments at all, and segments that hold only white
  // space.
  for (const json::value& transcript :
       {json::value(json::array{}),
        json::value(json::array{json::object{{"text", ""}, {"track", "inbound"}},
                                json::object{{"text", " \n\t"}, {"track", "outbound"}}})}) {
    SCOPED_TRACE(json::serialize(transcript));
    auto step = step_body();
    step["transcript"] = transcript;
    // No answer is queued in this test, as neither route should call the model. The step route
    // still replies 200 with a fixed verdict, while the analysis route refuses with 400.
    const auto r = post(kStep, step);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::parse(R"({"should_advance":false,"reason":"No conversation to analyze",
                                      "confidence":0.0,"advice":null,"action_suggestion":null})"));
    auto analysis = analyze_body();
    analysis["transcript"] = transcript;
    const auto a = post(kAnalyze, analysis);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, json::parse(R"({"detail":"transcript required"})"));
  }
  // The transcript may be left out altogether.
  EXPECT_EQ(post(kStep, json::object{{"current_step", json::object{{"name", "A"}}}}).status, 200);
  // An empty object is a valid body here, so the refusal is the 400 for an absent conversation and
  // not a 422.
  EXPECT_EQ(post(kAnalyze, json::object{}).status, 400);
  EXPECT_TRUE(chat_requests().empty());
}

TEST_F(PhoneAnalyzeTest, ModelFailuresAre500) {
  // Shortened so that the stalled stream runs into the timeout quickly; TearDown restores the
  // saved value.
  llm::llm_timeouts().complete = std::chrono::milliseconds(400);
  struct Case {
    const char* name;
    // A function and not a scripted reply, because the last case changes the sign-in state instead
    // of the gateway's queue.
    std::function<void()> arrange;
    std::string detail_prefix;
  };
  const std::string failed = "LLM call failed: ";
  // "signed out" has to stay last: it clears the tokens, and any case after it on the same path
  // would fail for that reason instead of its own. The rows with a fuller prefix also pin the
  // cause given to the user.
  const Case cases[] = {
      {"gateway error status",
       [&] {
         script({json::object{{"status", 500}}});
       },
       failed},
      {"stalled stream",
       [&] {
         script({json::object{{"content", R"({"should_advance": true})"}, {"stall_after", 2}}});
       },
       failed + "Model request timed out"},
      {"dropped connection",
       [&] {
         script({json::object{{"content", R"({"should_advance": true})"}, {"drop_after", 1}}});
       },
       failed},
      {"signed out",
       [&] {
         llm::get_halvo_auth_client().clear_tokens();
         llm::reset_clients();
       },
       failed + llm::kOrbekUnavailable},
  };
  for (const char* path : {kStep, kAnalyze}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      c.arrange();
      // The path is wrapped in std::string so that the texts are compared and not the pointers.
      const auto r = post(path, std::string(path) == kStep ? step_body() : analyze_body());
      ASSERT_EQ(r.status, 500) << json::serialize(r.body);
      EXPECT_THAT(std::string(r.body.at("detail").as_string()), StartsWith(c.detail_prefix));
      // Sent after each case so that a stream held by the stall does not reach into the next one.
      fake().admin("POST", "release", json::object{});
    }
    // Signs in again after the "signed out" case, so the second path starts from a working
    // session.
    connect();
  }
}

TEST_F(PhoneAnalyzeTest, BadBodiesAre422) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::vector<json::value> locs;  // of every problem, in order
    const char* first_type;
  };
  // A fragment without outer braces, to be joined into larger bodies so that the tested field is
  // the only problem.
  const std::string step_ok = R"("current_step": {"name": "A"})";
  // Each location is the path to the bad value, with list positions counted from zero. For "{not
  // json" the number is the offset in the text: 1, just after the brace. The row with several
  // problems shows that checking does not stop at the first: segments 0, 1 and 2 are reported,
  // then duration. An empty body and a JSON null both count as an absent body.
  const Case cases[] = {
      {"not JSON", kStep, "{not json", {json::array{"body", 1}}, "json_invalid"},
      {"not an object", kAnalyze, "[1]", {json::array{"body"}}, "model_attributes_type"},
      {"no current step", kStep, "{}", {json::array{"body", "current_step"}}, "missing"},
      {"current step not an object",
       kStep,
       R"({"current_step": "A"})",
       {json::array{"body", "current_step"}},
       "model_attributes_type"},
      {"step without a name",
       kStep,
       R"({"current_step": {"description": "d"}})",
       {json::array{"body", "current_step", "name"}},
       "missing"},
      {"null next step name",
       kStep,
       "{" + step_ok + R"(, "next_step": {"name": null}})",
       {json::array{"body", "next_step", "name"}},
       "string_type"},
      {"unknown track",
       kStep,
       R"({"transcript": [{"text": "hi", "track": "agent"}], )" + step_ok + "}",
       {json::array{"body", "transcript", 0, "track"}},
       "literal_error"},
      {"segment problems together with a body field",
       kAnalyze,
       R"({"transcript": [{"track": "inbound"}, "x", {"text": 5, "track": "outbound"}], "duration": "long"})",
       {json::array{"body", "transcript", 0, "text"}, json::array{"body", "transcript", 1},
        json::array{"body", "transcript", 2, "text"}, json::array{"body", "duration"}},
       "missing"},
      {"transcript not a list",
       kAnalyze,
       R"({"transcript": "hello"})",
       {json::array{"body", "transcript"}},
       "list_type"},
      {"null language",
       kAnalyze,
       R"({"transcript": [], "language": null})",
       {json::array{"body", "language"}},
       "string_type"},
      {"timestamp not a text",
       kAnalyze,
       R"({"transcript": [{"text": "hi", "track": "inbound", "timestamp": 5}]})",
       {json::array{"body", "transcript", 0, "timestamp"}},
       "string_type"},
      {"empty body", kAnalyze, "", {json::array{"body"}}, "missing"},
      {"null body", kStep, "null", {json::array{"body"}}, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(c.path, c.body);
    ASSERT_EQ(r.status, 422) << json::serialize(r.body);
    const auto& detail = r.body.at("detail").as_array();
    std::vector<json::value> locs;
    for (const auto& e : detail) locs.push_back(e.at("loc"));
    // Compares number and order of the problems at once; the type is checked for the first one
    // only.
    EXPECT_EQ(locs, c.locs);
    EXPECT_EQ(detail.at(0).at("type"), c.first_type);
  }
  // Lax numbers pass, and nothing reached the model for the refused bodies.
  EXPECT_TRUE(chat_requests().empty());
  // The body below is accepted and reaches the model, so it needs an answer, unlike the refused
  // ones.
  answer(R"({"summary": "ok"})");
  auto body = analyze_body();
  // A number sent as text is accepted, and the prompt shows it as 120.
  body["duration"] = "120";
  const auto r = post(kAnalyze, body);
  EXPECT_EQ(r.status, 200) << json::serialize(r.body);
  // Index 0 is this request, because the check above found the log empty.
  EXPECT_THAT(user_message(chat_requests().at(0)), HasSubstr("Duration (seconds): 120\n"));
}

}  // namespace
}  // namespace vexo::routers
