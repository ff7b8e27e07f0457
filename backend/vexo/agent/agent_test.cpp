// One agent turn against a scripted model client: retries and their texts, history fitting,
// loop detection, the stop flag, the summary file and the chat of the event socket.
#include "vexo/agent/agent.h"

#include <gtest/gtest.h>

#include <deque>

#include <boost/json/value_to.hpp>
#include <functional>

#include "vexo/agent/agent_texts.h"
#include "vexo/agent/compaction.h"
#include "vexo/agent/conversation_summaries.h"
#include "vexo/agent/system_prompt.h"
#include "vexo/agent/test_support.h"
#include "vexo/hub/sessions.h"

namespace vexo {
namespace {

namespace json = boost::json;
using test_support::run_io;

// One model stream: its chunks, then optionally a failure.
struct Script {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
};

class ScriptedClient : public llm::LLMClient {
 public:
  std::deque<Script> scripts;
  std::vector<llm::StreamRequest> requests;
  std::function<void()> on_stream;

  net::awaitable<void> stream_with_tools(llm::StreamRequest req, llm::TextSink sink) override {
    requests.push_back(req);
    if (on_stream) on_stream();
    Script s;
    if (!scripts.empty()) {
      s = std::move(scripts.front());
      scripts.pop_front();
    }
    for (const auto& c : s.chunks) {
      if (!co_await sink(c)) co_return;
    }
    if (s.error) throw llm::LlmRequestError(*s.error);
  }
  net::awaitable<std::string> complete(std::string, json::array, double, int) override { co_return ""; }
};

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::install_test_settings(dir_.path() / "data");
    client_ = std::make_shared<ScriptedClient>();
    auto& s = turn_services();
    s = default_turn_services();
    s.llm_client = [c = client_](const std::string&) { return c; };
    s.conversation_summaries = [](int) -> net::awaitable<std::string> { co_return ""; };
    s.sleep = [this](AgentContext& ctx, std::chrono::duration<double> d) -> net::awaitable<void> {
      waits_.push_back(d.count());
      now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      if (on_sleep_) on_sleep_(ctx);
      co_return;
    };
    s.now = [this] { return now_; };
    ctx_->sequence_id = "seq-test";
  }
  void TearDown() override { turn_services() = default_turn_services(); }

  std::vector<std::string> run(std::optional<std::string> message) {
    std::vector<std::string> out;
    Agent agent;
    run_io(agent.run(*ctx_, std::move(message), [&](std::string_view c) -> net::awaitable<bool> {
      out.emplace_back(c);
      co_return true;
    }));
    return out;
  }

  test_support::TempDir dir_;
  std::shared_ptr<ScriptedClient> client_;
  std::unique_ptr<AgentContext> ctx_ = std::make_unique<AgentContext>();
  AgentContext& ctx() { return *ctx_; }
  std::vector<double> waits_;
  std::function<void(AgentContext&)> on_sleep_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(TurnTest, StreamsTheAnswerAndKeepsItInTheHistory) {
  client_->scripts.push_back({{"Sal", "", "ut"}});
  EXPECT_EQ(run("  Bonjour \n"), (std::vector<std::string>{"Sal", "ut"}));
  ASSERT_EQ(ctx_->messages.size(), 2u);
  EXPECT_EQ(ctx_->messages[0], (json::object{{"role", "user"}, {"content", "Bonjour"}}));
  EXPECT_EQ(ctx_->messages[1], (json::object{{"role", "assistant"}, {"content", "Salut"}}));
  const auto& req = client_->requests.at(0);
  EXPECT_TRUE(req.system.starts_with(kPersonaHeading));
  EXPECT_NE(req.system.find(kRulesHeading), std::string::npos);
  EXPECT_EQ(req.messages.back(), ctx_->messages[0]);
  EXPECT_EQ(get_run_phases().at("seq-test"), "generating");
}

TEST_F(TurnTest, NoMessageAndNoHistoryYieldsNothing) {
  EXPECT_TRUE(run(std::nullopt).empty());
  EXPECT_TRUE(run("   ").empty());
  EXPECT_TRUE(client_->requests.empty());
}

TEST_F(TurnTest, FailuresAreRetriedWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> errors;  // one failing stream each, then "ok"
    std::vector<std::string> lines;   // status lines expected before "ok"
    std::vector<double> waits;
  };
  const Case cases[] = {
      {"token quota used up",
       {"Model request failed with HTTP 429: Rate limit: tokens Limit 100000 Used 90000 Requested 5000"},
       {"\n\n⏳ *Quota API épuisé (90%), pause de 5s... (tentative 1)*\n\n"},
       {5}},
      {"overloaded with a retry hint",
       {"HTTP 503: overloaded, please try again in 30 seconds"},
       {"\n\n⏳ *Erreur temporaire, nouvelle tentative dans 31s... (tentative 1)*\n\n"},
       {31}},
      {"bad requests three times, then fine",
       {"HTTP 400: bad", "HTTP 400: bad", "HTTP 400: bad"},
       {"\n\n⏳ *Erreur inattendue, nouvelle tentative dans 5s... (tentative 1)*\n`HTTP 400: bad`\n\n"},
       {5, 10, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_ = std::make_unique<AgentContext>();
    ctx_->sequence_id = "seq-test";
    waits_.clear();
    client_->scripts.clear();
    for (const auto& e : c.errors) client_->scripts.push_back({{}, e});
    client_->scripts.push_back({{"ok"}});
    auto expected = c.lines;
    expected.push_back("ok");
    EXPECT_EQ(run("go"), expected);
    EXPECT_EQ(waits_, c.waits);
  }
}

TEST_F(TurnTest, AFourthBadRequestEndsTheTurn) {
  for (int i = 0; i < 4; ++i) client_->scripts.push_back({{}, "HTTP 400: {'message': 'tools.0 is invalid'}"});
  const auto out = run("go");
  EXPECT_EQ(out.back(), "\n\n❌ **Erreur de requête:** tools.0 is invalid");
  EXPECT_EQ(waits_, (std::vector<double>{5, 10, 20}));
}

TEST_F(TurnTest, ATooLargeHistoryIsReducedWithoutWaiting) {
  for (int i = 0; i < 9; ++i) {
    ctx_->messages.push_back(json::object{{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
  }
  client_->scripts.push_back({{}, "HTTP 400: maximum context length exceeded"});
  client_->scripts.push_back({{"ok"}});
  const auto out = run("tenth");
  EXPECT_EQ(out, (std::vector<std::string>{"\n\n⚡ *Réduction automatique (10 → 3 messages)...*\n\n", "ok"}));
  EXPECT_TRUE(waits_.empty());
  const auto& second = client_->requests.at(1).messages;
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(json::value_to<std::string>(second[0].at("content")),
            "📜 Contexte réduit (8 msgs retirés): [assistant: m5...] → [user: m6...] → [assistant: m7...]");
}

TEST_F(TurnTest, AnEmptyStreamIsRetriedWithACappedDelay) {
  for (int i = 0; i < 10; ++i) client_->scripts.push_back({});
  const auto out = run("go");
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0], "\n\n⏳ *Pas de réponse reçue, nouvelle tentative dans 5s...*\n\n");
  EXPECT_EQ(waits_, (std::vector<double>{5, 10, 20, 40, 80, 120, 120, 120, 120, 120}));
  EXPECT_EQ(ctx_->messages.size(), 1u) << "nothing stored";
}

TEST_F(TurnTest, AStopDuringAWaitEndsTheTurnAndTheNextTurnAnswers) {
  client_->scripts.push_back({{}, "HTTP 503: unavailable"});
  on_sleep_ = [](AgentContext& ctx) { ctx.cancel(); };
  const auto out = run("go");
  EXPECT_EQ(out.back(), agent_texts::kStopped);
  EXPECT_EQ(client_->requests.size(), 1u);
  on_sleep_ = nullptr;
  client_->scripts.push_back({{"back"}});
  EXPECT_EQ(run("again"), (std::vector<std::string>{"back"}));
}

TEST_F(TurnTest, TheRetryBudgetEndsEndlessFailures) {
  for (int i = 0; i < 40; ++i) client_->scripts.push_back({{}, "connection reset"});
  const auto out = run("go");
  EXPECT_EQ(out.back(), "\n\n❌ **L'agent a épuisé son budget de 10 minutes de tentatives.** Veuillez réessayer.\n\n");
  double total = 0;
  for (double w : waits_) total += w;
  EXPECT_GT(total, 600);
  EXPECT_LT(total - waits_.back(), 600.0 + 1e-9);
}

TEST_F(TurnTest, RepeatedToolCallsAddTheLoopBreakMessage) {
  const std::string call = "🔧 **read_file**\n```json\n{\"path\": \"a\"}\n```";
  const std::string result = "📋 **read_file**\n```\nsame\n```";
  client_->scripts.push_back({{"\n⏳ read_file...\n", call, result, call, result, call, result, "Done."}});
  const auto out = run("read it");
  EXPECT_EQ(out.back(), agent_texts::kLoopDetected);
  ASSERT_EQ(ctx_->messages.size(), 3u);
  EXPECT_EQ(json::value_to<std::string>(ctx_->messages[1].at("content")), agent_texts::LOOP_BREAK_MESSAGE);
  EXPECT_EQ(json::value_to<std::string>(ctx_->messages[2].at("content")), "⏳ read_file...\nDone.") << "blocks stay out of the history";
}

TEST_F(TurnTest, ASummaryFileReplacesTheHistory) {
  ctx_->save_sequence_summary("We talked about cats.");
  ctx_->messages.push_back(json::object{{"role", "user"}, {"content", "one"}});
  ctx_->messages.push_back(json::object{{"role", "assistant"}, {"content", "two"}});
  client_->scripts.push_back({{"ok"}});
  run("three");
  const auto& sent = client_->requests.at(0).messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::value_to<std::string>(sent[0].at("content")),
            "📜 **Résumé de la conversation précédente:**\n\nWe talked about cats.\n\n---\n*Suite de la conversation:*");
  EXPECT_EQ(json::value_to<std::string>(sent[2].at("content")), "three");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "summaries" / "seq-test.md"));

  AgentContext anonymous;
  anonymous.save_sequence_summary("x");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "summaries" / ".md"));
  EXPECT_FALSE(anonymous.load_sequence_summary().has_value() &&
               std::filesystem::exists(dir_.path() / "data" / "summaries" / "default.md"));
}

TEST_F(TurnTest, TheGatewayUnavailableEndsWithItsMessage) {
  turn_services().llm_client = [](const std::string&) -> std::shared_ptr<llm::LLMClient> {
    throw llm::LlmUnavailable();
  };
  EXPECT_EQ(run("hi"), (std::vector<std::string>{std::string("Error: ") + llm::kOrbekUnavailable}));
}

TEST_F(TurnTest, CancelRunNeedsAKnownSession) {
  EXPECT_FALSE(cancel_run("nobody"));
  auto [id, ctx] = get_or_create_session();
  EXPECT_TRUE(cancel_run(id));
  EXPECT_TRUE(ctx->is_cancelled());
  test_support::run_io_for(std::chrono::milliseconds(5));
  sessions().erase(id);
}

TEST(Compaction, PrunesOldLongOutputs) {
  json::array msgs{json::object{{"role", "assistant"}, {"content", std::string(1500, 'a')}},
                   json::object{{"role", "user"}, {"content", std::string(100, 'u')}}};
  auto [out, freed] = prune_old_tool_outputs(msgs, 40);
  EXPECT_EQ(json::value_to<std::string>(out[0].at("content")), std::string(300, 'a') + "... [1500 chars truncated]");
  EXPECT_EQ(out[1], msgs[1]);
  EXPECT_EQ(freed, 600 - 130);
  EXPECT_EQ(prune_old_tool_outputs(msgs, 100000).second, 0);
}

TEST(ConversationSummaries, OneEntryPerConversation) {
  EXPECT_EQ(generate_conversation_summary("T", {}, "2026-03-01T09:05:00+01:00"), "");
  const std::string sixty(60, 'q');
  EXPECT_EQ(generate_conversation_summary(
                "Cats", {{"user", "Tell me\nabout cats"}, {"assistant", "🔧 **x**\nThey purr."}, {"user", sixty}, {"assistant", "Sure"}},
                "2026-03-01T09:05:00+01:00"),
            "* **01/03 09:05** -- Cats (4 msgs)\n  Debut: Tell me about cats\n  Fin: U: " + sixty + " -> A: Sure\n");
  EXPECT_NE(generate_conversation_summary("C", {{"user", sixty + "r"}, {"assistant", "🔧 **x**\nThey purr."}}, "2026-03-01T09:05:00Z")
                .find("U: " + sixty + "... -> A: They purr."),
            std::string::npos);
}

}  // namespace
}  // namespace vexo
