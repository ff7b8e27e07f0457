// The model client and its tool loop against the fake cloud's model gateway, and the pure parts
// (argument repair, model names, the client cache) on their own.
#include "vexo/llm/llm_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_cloud_driver.h"
#include "testing/stub_cloud.h"

namespace vexo::llm {
namespace {

namespace json = boost::json;
using fake_cloud::FakeCloud;
using halvo::testing::run_io;
using ::testing::ElementsAre;

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(TryRepairJson, RepairsWhatTheModelCutOff) {
  struct Case {
    const char* raw;
    std::optional<std::string> repaired;
  };
  // Each row is an argument text cut off mid-stream and the text expected back. With a comma to
  // fall back to, the last member goes even when it looks whole: {"a": 1, "b": 2 gives {"a": 1},
  // because the 2 might have been the start of 25. With a single member there is nothing to fall
  // back to, so an open string is closed where it stopped and a cut literal becomes null.
  const Case cases[] = {
      {R"({"path": "a.txt", "content": "hel)", R"({"path": "a.txt"})"},
      {R"({"content": "hel)", R"({"content": "hel"})"},
      {R"({"a": 1, "b": 2)", R"({"a": 1})"},
      {R"({"a": true)", R"({"a": null})"},
      {R"({"a": fals)", R"({"a": null})"},
      {R"({"items": [1, 2,)", R"({"items": [1, 2]})"},
      {R"({"a": {"b": [1)", R"({"a": {"b": [1]}})"},
      {R"({"a": "x", "b": "say \"hi)", R"({"a": "x"})"},
      {R"(  {"a": 1}  )", R"({"a": 1})"},   // already valid: trimmed, unchanged
      {R"({"a": [{"b": 1)", std::nullopt},  // brackets are closed before braces
      {R"({"a": tr)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not json at all", std::nullopt},
  };
  for (const auto& c : cases) {
    // The raw text is streamed into the failure message because the rows carry no name of their
    // own.
    EXPECT_EQ(try_repair_json(c.raw), c.repaired) << c.raw;
  }
}

TEST(TryRepairJson, LongArgumentsRepairWithoutTrouble) {
  // The content string is opened and never closed, so the repair has to get past 200,000
  // characters to drop that member and keep path.
  std::string raw = R"({"path": "big.txt", "content": ")" + std::string(200'000, 'x');
  EXPECT_EQ(try_repair_json(raw), R"({"path": "big.txt"})");
}

TEST(ModelNames, MapAndCatalogue) {
  EXPECT_EQ(to_tarnix("gpt-5.4"), "gpt-5.4");
  EXPECT_EQ(to_tarnix("claude-sonnet-4-5"), "claude-4.5-sonnet");
  EXPECT_EQ(to_tarnix("claude-opus-4-7"), "claude-4.7-opus");
  EXPECT_EQ(to_tarnix("unknown-model"), "unknown-model");

  std::vector<std::string> ids;
  // The ids are copied into strings because the catalogue is a temporary that is gone once the
  // loop ends.
  for (const auto& m : get_chat_models()) ids.emplace_back(m.at("id").as_string());
  // claude-opus-4-7 maps but is not offered.
  EXPECT_THAT(ids, ElementsAre("claude-opus-4-6", "claude-sonnet-4-6", "claude-sonnet-4-5",
                               "claude-haiku-4-5", "gpt-5.4"));
  // JSON objects compare equal whatever the order of their members, so this pins the values but
  // not the order in which they are written.
  EXPECT_EQ(
      get_chat_models().front(),
      json::parse(R"({"id":"claude-opus-4-6","name":"Claude Opus 4.6","provider":"anthropic"})"));
  EXPECT_EQ(all_providers(), json::parse(R"(["anthropic","openai"])"));
}

// A cache count of zero is left out of the text, while in and out are printed in each form. The
// parentheses around each expression are needed because the macro would otherwise split its
// arguments at the commas inside the braces.
TEST(TokenUsage, TextForm) {
  EXPECT_EQ((TokenUsage{10, 5, 0, 0}.to_string()), "in=10, out=5");
  EXPECT_EQ((TokenUsage{10, 5, 3, 0}.to_string()), "in=10, out=5, cache_read=3");
  EXPECT_EQ((TokenUsage{1, 2, 3, 4}.to_string()), "in=1, out=2, cache_read=3, cache_write=4");
}

TEST(SanitizeUtf8, EveryTextAtAnyDepthKeysLeftAlone) {
  // The three bytes ED A0 80 are replaced as one unit and the lone FF as another, so the six bytes
  // come out as the four characters a?z?.
  const std::string bad = "a\xED\xA0\x80z\xFF";  // an encoded surrogate, a stray byte
  json::value v = json::object{{"k\xFF", json::array{bad, 1, json::object{{"x", bad}}}}};
  json::value out = sanitize_utf8(v);
  // The lookup uses the key with its stray byte still in it, which succeeds only if keys pass
  // through unchanged.
  const auto& arr = out.at("k\xFF").as_array();
  EXPECT_EQ(arr[0].as_string(), "a?z?");
  EXPECT_EQ(arr[1], 1);
  EXPECT_EQ(arr[2].at("x").as_string(), "a?z?");
  // Well-formed two-byte and three-byte sequences must survive. The explicit string_view selects
  // the text overload instead of the one for JSON values.
  EXPECT_EQ(sanitize_utf8(std::string_view("caf\xC3\xA9 \xE2\x8F\xB3")),
            "caf\xC3\xA9 \xE2\x8F\xB3");
}

// The client cache, on a link whose answers the test sets.
class ClientCacheTest : public ::testing::Test {
 protected:
  // The cache belongs to the process, so it is emptied before the link is scripted; otherwise a
  // client built by an earlier test could be handed out here. The callbacks read available_ and
  // org_ when they are called, which lets a test change either one midway and see the effect on
  // the next lookup.
  ClientCacheTest() {
    reset_clients();
    auto& link = cloud_.script;
    link.is_orbek_proxy_available = [this] { return available_; };
    link.cached_org_id = [this] { return org_; };
    link.orbek_base_url = [this]() -> std::optional<std::string> {
      if (org_ == "not-a-uuid") return std::nullopt;
      return "http://gateway.test/openai-proxy/" + org_;
    };
  }
  // Emptied again so that no client with this fixture's gateway.test address reaches the next
  // test.
  ~ClientCacheTest() override { reset_clients(); }
  StubCloud cloud_;
  bool available_ = true;
  std::string org_ = fake_cloud::kOrgId;
};

// Compares pointers to tell a cached client from a new one. Both a and b stay held to the end, so
// a newly built client cannot land on the address of a released one and look like the same
// instance.
TEST_F(ClientCacheTest, OneClientPerOrganisation) {
  auto a = get_llm_client("m");
  EXPECT_EQ(a->base_url(), std::string("http://gateway.test/openai-proxy/") + fake_cloud::kOrgId);
  EXPECT_EQ(get_llm_client("m"), a);
  // Nothing tells the cache about the change; the next lookup has to notice that the organisation
  // differs from the one its client was built for.
  org_ = "33333333-3333-4333-8333-333333333333";
  auto b = get_llm_client("m");
  EXPECT_NE(b, a);
  EXPECT_EQ(b->base_url(), "http://gateway.test/openai-proxy/" + org_);
  reset_clients();
  EXPECT_NE(get_llm_client("m"), b);
}

TEST_F(ClientCacheTest, UnavailableGatewayFailsWithTheText) {
  available_ = false;
  // Written out as a try block because EXPECT_THROW checks only the type, and here the text is
  // part of what callers rely on.
  try {
    get_llm_client("m");
    FAIL() << "no error";
  } catch (const LlmUnavailable& e) {
    EXPECT_STREQ(e.what(), kOrbekUnavailable);
  }
  // Available, but the organisation id cannot form an address: no client, same text.
  available_ = true;
  org_ = "not-a-uuid";
  EXPECT_THROW(get_llm_client("m"), LlmUnavailable);
  json::array none;
  // The free function must report the same failure through its awaitable. The lambda is a
  // temporary that lives until run_io returns, so its captures stay valid while the coroutine
  // runs; storing only the awaitable would leave them dangling.
  EXPECT_THROW(run_io([&none]() -> net::awaitable<void> { co_await complete("m", none); }()),
               LlmUnavailable);
}

// ---------------------------------------------------------------------------------------------
// Against the fake gateway
//
// JSON is built outside the coroutines: GCC 12 cannot keep an initializer list alive across a
// suspension.

struct Call {
  // The order name, arguments, id follows the executor's parameters, whereas scripted_call takes
  // the id first. All three are strings, so a mix-up compiles and shows only as a failed
  // comparison.
  std::string name, arguments, id;
  bool operator==(const Call&) const = default;
};

std::string chat_path() {
  return std::string("/api/v1/openai-proxy/") + fake_cloud::kOrgId + "/chat/completions";
}

class GatewayTest : public ::testing::Test {
 protected:
  // loop_limits() and llm_timeouts() return references to shared settings that tests overwrite, so
  // copies are taken before the test body runs and put back in the destructor.
  GatewayTest() : saved_limits_(loop_limits()), saved_timeouts_(llm_timeouts()) { reset(); }
  ~GatewayTest() override {
    loop_limits() = saved_limits_;
    llm_timeouts() = saved_timeouts_;
  }

  static FakeCloud& cloud() { return FakeCloud::get(); }

  // A fresh fake (its sessions too) and a new token of the test user.
  void reset() {
    // The order matters: the reset drops the fake's sessions, so a token taken before it would no
    // longer be accepted. Limits, time-outs and on_call_ are not touched, which lets a test set
    // them first and reset afterwards.
    cloud().reset();
    token_ = cloud().session_token();
    calls_.clear();
    pieces_.clear();
  }

  OpenAIClient client(bool with_token = true) {
    OpenAIClient::HeaderSource headers;
    if (with_token) {
      // The token is copied into the lambda, so a client keeps the one it was made with; after a
      // reset() a new client is needed. Without a token the source stays an empty function and the
      // client sends its placeholder key.
      headers = [t = token_]() -> net::awaitable<std::map<std::string, std::string>> {
        std::map<std::string, std::string> h;
        h["Authorization"] = "Bearer " + t;
        co_return h;
      };
    }
    return OpenAIClient(kOrbekPlaceholderKey, cloud().gateway_url(), headers);
  }

  // Queues the gateway's next answers.
  void script(json::array replies) {
    json::object body;
    body["replies"] = std::move(replies);
    cloud().admin("POST", "gateway/chat", body);
  }

  // The chat requests the gateway received: their log entries.
  json::array chat_log() {
    return cloud().log({{"path", chat_path()}});
  }
  // Their JSON bodies.
  std::vector<json::object> chat_requests() {
    std::vector<json::object> out;
    for (const auto& e : chat_log()) {
      const auto& o = e.as_object();
      // Entries without a JSON object as body are skipped, so this list can be shorter than
      // chat_log().
      if (o.contains("json") && o.at("json").is_object()) out.push_back(o.at("json").as_object());
    }
    return out;
  }

  void release_stalled() {
    cloud().admin("POST", "release", json::object{});
  }

  // A request with one user message and one tool; executor calls are recorded.
  StreamRequest request(int max_tool_calls = 10) {
    StreamRequest r;
    r.model = "claude-sonnet-4-5";
    r.system = "You are a test.";
    r.messages = json::array{json::object{{"role", "user"}, {"content", "hi"}}};
    r.tools = {ToolDefinition{
        "read_file", "Reads a file.",
        json::object{{"type", "object"},
                     {"properties", json::object{{"path", json::object{{"type", "string"}}}}}}}};
    r.max_tool_calls = max_tool_calls;
    // The strings are taken by value so that they live in the coroutine's own frame across
    // suspensions. The lambda holds the fixture's pointer, so the request must not outlive the
    // test.
    r.tool_executor = [this](std::string name, std::string args, std::string id,
                             const ToolOutputSink& emit) -> net::awaitable<void> {
      // Recorded before the behaviour runs, so a call that goes on to throw is counted too.
      calls_.push_back({name, args, id});
      if (on_call_) {
        co_await on_call_(name, emit);
      } else {
        ToolOutput out{"[display " + name + "]", "result of " + name};
        co_await emit(std::move(out));
      }
    };
    return r;
  }

  TextSink sink() {
    return [this](std::string_view p) -> net::awaitable<bool> {
      // The piece is copied because a view need not stay valid after the sink returns. Answering
      // true asks for more; AbandonedStreamClosesTheRequest shows what false does.
      pieces_.emplace_back(p);
      co_return true;
    };
  }

  std::string joined() const {
    std::string s;
    for (const auto& p : pieces_) s += p;
    return s;
  }

  void stream(StreamRequest r) {
    // Runs the whole stream before returning, so r can be captured by reference and the recorded
    // calls and pieces are complete afterwards. The client lives in the coroutine frame for as
    // long as the stream does.
    run_io([this, &r]() -> net::awaitable<void> {
      auto c = client();
      co_await c.stream_with_tools(std::move(r), sink());
    }());
  }

  std::string token_;
  // One entry for each call of the sink, so tests can check where the pieces were split; joined()
  // is for those that care only about the text.
  std::vector<std::string> pieces_;
  std::vector<Call> calls_;
  // When empty, the executor emits one default display and result. It survives reset().
  std::function<net::awaitable<void>(const std::string&, const ToolOutputSink&)> on_call_;
  LoopLimits saved_limits_;
  LlmTimeouts saved_timeouts_;
};

json::object scripted_call(std::string id, std::string name, std::string arguments) {
  return json::object{{"id", id}, {"name", name}, {"arguments", arguments}};
}

json::object tool_reply(json::array calls) {
  return json::object{{"tool_calls", std::move(calls)}, {"split", 3}};
}

json::object text_reply(std::string content) { return json::object{{"content", content}}; }

// Follows one tool round from end to end: the name arrives in three fragments, the tool runs once
// with the joined name and arguments, and its result goes back to the model in a second request
// that yields the final text.
TEST_F(GatewayTest, FragmentedToolCallThenText) {
  auto call = scripted_call("call_1", "read_file", R"({"path": "a.txt"})");
  call["name_fragments"] = json::array{"rea", "d_", "file"};
  script(json::array{tool_reply(json::array{call}), text_reply("Done, it says hello.")});
  stream(request());

  EXPECT_THAT(calls_, ElementsAre(Call{"read_file", R"({"path": "a.txt"})", "call_1"}));
  // The progress line comes with the first fragment of the name, before the arguments.
  ASSERT_GE(pieces_.size(), 4u);
  EXPECT_EQ(pieces_[0], "\n⏳ rea...\n");
  EXPECT_EQ(pieces_[1], "[display read_file]");
  EXPECT_EQ(pieces_[2], "\n⏳ thinking...\n");
  // Only the first three pieces have fixed positions. The closing text may arrive in several
  // pieces, so it is compared after joining.
  EXPECT_EQ(joined(), "\n⏳ rea...\n[display read_file]\n⏳ thinking...\nDone, it says hello.");

  auto reqs = chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& first = reqs[0];
  EXPECT_EQ(first.at("model"), "claude-4.5-sonnet");
  EXPECT_EQ(first.at("stream"), true);
  EXPECT_EQ(first.at("temperature").to_number<double>(), 0.3);
  EXPECT_EQ(first.at("tools").at(0).at("function").at("name"), "read_file");
  EXPECT_EQ(first.at("messages"), json::parse(R"([{"role":"system","content":"You are a test."},
                                                   {"role":"user","content":"hi"}])"));
  // The second request repeats the whole conversation: system, user, the assistant's tool call and
  // the tool's answer. The display text and the progress lines go to the sink only, so the model
  // sees "result of read_file" and not "[display read_file]".
  const auto& msgs = reqs[1].at("messages").as_array();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2], json::parse(R"({"role":"assistant","content":null,"tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\": \"a.txt\"}"}}]})"));
  EXPECT_EQ(
      msgs[3],
      json::parse(R"({"role":"tool","tool_call_id":"call_1","content":"result of read_file"})"));
}

TEST_F(GatewayTest, BearerOfTheGatewayReplacesThePlaceholderKey) {
  script(json::array{text_reply("ok")});
  json::array messages{json::object{{"role", "user"}, {"content", "x"}}};
  std::string text;
  int status = 0;
  run_io([&]() -> net::awaitable<void> {
    auto c = client();
    text = co_await c.complete("gpt-5.4", messages);
    // Without a token the placeholder goes out and the refusal is the request's failure.
    auto bare = client(false);
    // Caught inside the coroutine so that the status can be kept and both requests, the accepted
    // and the refused one, are in the same log.
    try {
      co_await bare.complete("gpt-5.4", messages);
    } catch (const LlmRequestError& e) {
      status = e.status;
    }
  }());
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(status, 401);
  auto log = chat_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.at(0).at("headers").at("authorization"), json::value("Bearer " + token_));
  EXPECT_EQ(log.at(1).at("headers").at("authorization"), "Bearer orbek-proxy");
}

TEST_F(GatewayTest, CancelledBeforeTheToolRunsNothing) {
  script(json::array{tool_reply(json::array{scripted_call("c1", "read_file", R"({"path":"a"})")})});
  auto r = request();
  int checks = 0;
  r.cancelled_check = [&checks] { return ++checks >= 2; };  // false at the turn, true at the tool
  stream(std::move(r));
  // The progress line was already shown while the call was streaming in, so it remains in the
  // output although the executor is not reached and no second request follows.
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(joined(), "\n⏳ read_file...\n");
  EXPECT_EQ(chat_requests().size(), 1u);
}

TEST_F(GatewayTest, ToolOutcomesBecomeResults) {
  using Behaviour = std::function<net::awaitable<void>(const std::string&, const ToolOutputSink&)>;
  struct Case {
    const char* name;
    Behaviour behaviour;
    const char* expected_result;
  };
  const Case cases[] = {
      {"cancelled",
       [](const std::string&, const ToolOutputSink&) -> net::awaitable<void> {
         // The co_return after the throw is never reached, but it makes the lambda a coroutine.
         // Without it the exception would leave the call itself, before there is anything to
         // await.
         throw ToolCancelled();
         co_return;
       },
       "Tool read_file was cancelled by user"},
      {"failed",
       [](const std::string&, const ToolOutputSink&) -> net::awaitable<void> {
         throw std::runtime_error("disk on fire");
         co_return;
       },
       "Error executing read_file: disk on fire"},
      {"display only",
       [](const std::string&, const ToolOutputSink& emit) -> net::awaitable<void> {
         // An output without a result still needs a tool message, since the chat protocol expects
         // an answer to each tool call id; its content is then the empty string.
         ToolOutput out{"shown", std::nullopt};
         co_await emit(std::move(out));
       },
       ""},
      {"last result wins",
       [](const std::string&, const ToolOutputSink& emit) -> net::awaitable<void> {
         ToolOutput a{"", "first"}, b{"", "second"};
         co_await emit(std::move(a));
         co_await emit(std::move(b));
       },
       "second"},
  };
  for (const auto& c : cases) {
    // Gives each case an empty request log, so that the count of two below belongs to this case
    // alone.
    reset();
    script(json::array{tool_reply(json::array{scripted_call("c1", "read_file", "{}")}),
                       text_reply("after")});
    on_call_ = c.behaviour;
    stream(request());
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(
        reqs[1].at("messages").as_array().back(),
        (json::object{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", c.expected_result}}))
        << c.name;
    EXPECT_TRUE(joined().ends_with("after")) << c.name;  // the loop went on
  }
}

// Streams of raw chunks: how fragments are gathered, dropped and repaired.
TEST_F(GatewayTest, GatheringFragments) {
  // Builds one raw stream event with a single choice. The finish reason stays null until the chunk
  // that ends the turn.
  auto chunk = [](json::object delta, json::value finish = nullptr) {
    return json::object{
        {"choices",
         json::array{json::object{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  };
  // The index, not the id, tells which call a fragment belongs to, so later fragments can carry
  // arguments alone.
  auto frag = [&chunk](int index, json::object fields) {
    fields["index"] = index;
    return chunk(json::object{{"tool_calls", json::array{fields}}});
  };
  auto named = [&frag](int index, const char* id, const char* name, const char* args) {
    return frag(index,
                {{"id", id}, {"function", json::object{{"name", name}, {"arguments", args}}}});
  };
  auto args = [&frag](int index, const char* a) {
    return frag(index, {{"function", json::object{{"arguments", a}}}});
  };
  struct Case {
    const char* name;
    json::array events;
    std::vector<Call> expected;
  };
  // In the first case the argument fragments join to {"path": "x"}. In the second the calls run by
  // index, zero before two, although two arrived first. In the third, blank arguments and {"a": tr
  // are dropped while the cut object is repaired to {"a": 1}, and that call runs even though the
  // turn finished with "length".
  const Case cases[] = {
      {"an id in two fragments keeps the last",
       {named(0, "call_a", "read_file", ""), frag(0, {{"id", "call_b"}}), args(0, R"({"path":)"),
        args(0, R"( "x"})"), chunk({}, "tool_calls")},
       {{"read_file", R"({"path": "x"})", "call_b"}}},
      {"index 2 before 0 leaves an unnamed entry at 1, which is dropped",
       {named(2, "c2", "two", "{}"), named(0, "c0", "zero", "{}"), chunk({}, "tool_calls")},
       {{"zero", "{}", "c0"}, {"two", "{}", "c2"}}},
      {"empty and unrepairable arguments are dropped, cut ones repaired",
       {named(0, "e", "empty", "  "), named(1, "b", "broken", R"({"a": tr)"),
        named(2, "r", "cut", R"({"a": 1, "b": 2)"), chunk({}, "length")},
       {{"cut", R"({"a": 1})", "r"}}},
  };
  for (const auto& c : cases) {
    reset();
    script(json::array{json::object{{"events", c.events}}, text_reply("end")});
    stream(request());
    EXPECT_EQ(calls_, c.expected) << c.name;
  }
}

TEST_F(GatewayTest, BudgetOfCalls) {
  json::array calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(scripted_call("c" + std::to_string(i), "read_file", "{}"));
  // With no budget the names still show, nothing runs, and one request is made.
  script(json::array{tool_reply(calls)});
  stream(request(0));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(pieces_.size(), 5u);  // one progress line per call
  EXPECT_EQ(chat_requests().size(), 1u);

  // A budget of 3 and a turn of 5 calls: all 5 run, then the stream ends.
  reset();
  script(json::array{tool_reply(calls), text_reply("never asked")});
  stream(request(3));
  // The budget is weighed between turns and not between the calls of one turn, so it is a
  // threshold more than a cap. The second queued answer is never fetched.
  EXPECT_EQ(calls_.size(), 5u);
  EXPECT_EQ(chat_requests().size(), 1u);
}

TEST_F(GatewayTest, ImagesFollowTheToolResults) {
  // A whole 1×1 PNG: the gateway measures every image it is sent and refuses what is not one.
  static constexpr const char* kPixel =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  script(json::array{tool_reply(json::array{scripted_call("c1", "read_file", "{}")}),
                     text_reply("I see it")});
  auto r = request();
  int asked = 0;
  r.image_check = [&asked] {
    ++asked;
    // The image is handed over on the first question only; later questions get an empty list, so
    // it is attached once.
    return asked == 1 ? std::vector<Image>{{"image/png", kPixel}} : std::vector<Image>{};
  };
  stream(std::move(r));
  auto reqs = chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The picture comes last, after the tool message, as a user message with the image inlined as a
  // data URL.
  EXPECT_EQ(reqs[1].at("messages").as_array().back(), json::parse(std::string(R"({"role":"user","content":[
      {"type":"image_url","image_url":{"url":"data:image/png;base64,)") + kPixel + R"("}},
      {"type":"text","text":"[Screenshot captured — analyze this image]"}]})"));
}

TEST_F(GatewayTest, TruncatedAnswersAreContinuedWithinBounds) {
  auto truncated = [](const char* text) {
    return json::object{{"content", text}, {"finish_reason", "length"}};
  };
  // "length" with text: continued; the model gets the text so far as an assistant message.
  script(json::array{truncated("Hel"), text_reply("lo")});
  stream(request());
  // The progress line between the two halves is for the reader only; the assistant message sent
  // back to the model holds just "Hel".
  EXPECT_EQ(joined(), "Hel\n⏳ thinking...\nlo");
  auto reqs = chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].at("messages").as_array().back(),
            json::parse(R"({"role":"assistant","content":"Hel"})"));

  // Without text the stream ends.
  reset();
  script(json::array{truncated(""), text_reply("never asked")});
  stream(request());
  // There is no partial text to continue from, so the loop stops instead of asking again.
  EXPECT_EQ(chat_requests().size(), 1u);

  // A gateway that always truncates is continued only so often.
  loop_limits().max_length_continuations = 2;
  reset();
  json::array replies;
  for (int i = 0; i < 6; ++i) replies.push_back(truncated("x"));
  script(replies);
  stream(request());
  // One first request plus two continuations makes three. Six answers are queued, so it is the
  // limit that ends the stream and not an empty queue.
  EXPECT_EQ(chat_requests().size(), 3u);
}

TEST_F(GatewayTest, ModelTurnsAreBounded) {
  loop_limits().max_turns = 3;
  json::array replies;
  for (int i = 0; i < 6; ++i) {
    replies.push_back(
        tool_reply(json::array{scripted_call("c" + std::to_string(i), "read_file", "{}")}));
  }
  script(replies);
  // The call budget of 100 is set far out of reach so that only max_turns can stop the loop. With
  // one call in each turn, three turns give three calls, and the last turn's call still runs.
  stream(request(100));
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_EQ(chat_requests().size(), 3u);
}

TEST_F(GatewayTest, FailuresOfTheModelRequestEndTheStream) {
  llm_timeouts().idle = std::chrono::milliseconds(300);
  llm_timeouts().complete = std::chrono::milliseconds(500);
  struct Case {
    const char* name;
    json::object reply;
    const char* message_part;
  };
  // A dropped connection has no fixed wording, so its expected part is empty and matches every
  // text; the check that the error is not empty is what counts for that row.
  const Case cases[] = {
      {"error status", {{"status", 500}}, "HTTP 500"},
      {"dropped connection", {{"content", "abcdefgh"}, {"split", 2}, {"drop_after", 2}}, ""},
      {"stalled stream",
       {{"content", "abcdefgh"}, {"split", 2}, {"stall_after", 2}},
       "no data for 300 ms"},
  };
  for (const auto& c : cases) {
    reset();
    // Queued twice because each case makes two requests, one streamed and one through complete.
    script(json::array{c.reply, c.reply});
    std::string streamed_error, complete_error;
    json::array none;
    run_io([&]() -> net::awaitable<void> {
      auto cl = client();
      try {
        co_await cl.stream_with_tools(request(), sink());
      } catch (const std::exception& e) {
        streamed_error = e.what();
      }
      // A separate try block, so that the failure of the stream above does not skip the one-shot
      // request. Which of its two time-outs fires on a stalled answer is left open; only an error
      // is required.
      try {
        co_await cl.complete("gpt-5.4", none);
      } catch (const std::exception& e) {
        complete_error = e.what();
      }
    }());
    release_stalled();
    EXPECT_THAT(streamed_error, ::testing::HasSubstr(c.message_part)) << c.name;
    EXPECT_FALSE(streamed_error.empty()) << c.name;
    EXPECT_FALSE(complete_error.empty()) << c.name;
  }
}

TEST_F(GatewayTest, AbandonedStreamClosesTheRequest) {
  // The stream stalls after its first text; the consumer leaves on that text and the call
  // returns without waiting for the idle time-out.
  llm_timeouts().idle = std::chrono::minutes(10);
  script(json::array{json::object{{"content", "abcdefgh"}, {"split", 2}, {"stall_after", 2}}});
  int seen = 0;
  run_io([&]() -> net::awaitable<void> {
    auto cl = client();
    co_await cl.stream_with_tools(request(), [&seen](std::string_view) -> net::awaitable<bool> {
      ++seen;
      co_return false;
    });
  }());
  release_stalled();
  // A sink that has answered false must not be called again. Waiting for the idle time-out would
  // show as a ten-minute run, not as a failed check.
  EXPECT_EQ(seen, 1);
}

TEST_F(GatewayTest, CompleteJoinsAndTrims) {
  script(json::array{json::object{{"chunks", json::array{"  Hel", "lo ", "world \n"}}},
                     text_reply("")});
  json::array messages{json::object{{"role", "user"}, {"content", "x"}}};
  json::array none;
  std::string a, b;
  run_io([&]() -> net::awaitable<void> {
    auto cl = client();
    a = co_await cl.complete("claude-haiku-4-5", messages, 0.1, 64);
    b = co_await cl.complete("gpt-5.4", none);
  }());
  // The chunks join to "  Hello world \n" and only then are the ends trimmed; trimming each chunk
  // would lose the space between the words.
  EXPECT_EQ(a, "Hello world");
  // An answer without text is an empty string and not an error.
  EXPECT_EQ(b, "");
  auto reqs = chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].at("model"), "claude-4.5-haiku");
  EXPECT_EQ(reqs[0].at("max_tokens"), 64);
  // A one-shot completion is also sent as a streamed request, and the pieces are gathered on this
  // side.
  EXPECT_EQ(reqs[0].at("stream"), true);
  EXPECT_EQ(reqs[0].at("messages"), messages);  // no system message of its own
  EXPECT_FALSE(reqs[0].contains("tools"));
}

TEST_F(GatewayTest, TextThatIsNotUtf8NeverFailsTheRequest) {
  script(json::array{text_reply("fine")});
  json::array messages{json::object{{"role", "user"}, {"content", "bad \xFF\xED\xA0\x80 bytes"}}};
  std::string text;
  run_io([&]() -> net::awaitable<void> {
    auto cl = client();
    text = co_await cl.complete("gpt-5.4", messages);
  }());
  EXPECT_EQ(text, "fine");
  auto reqs = chat_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The stray FF and the three-byte surrogate become one question mark each, so four bad bytes
  // arrive as two characters.
  EXPECT_EQ(reqs[0].at("messages").at(0).at("content"), "bad ?? bytes");
}

}  // namespace
}  // namespace vexo::llm
