// One agent turn against a scripted model client: retries and their texts, history fitting,
// loop detection, the stop flag, the summary file and the chat of the event socket.
#include "vexo/agent/agent.h"

#include <gtest/gtest.h>

#include <deque>

#include <boost/json/value_to.hpp>
#include <functional>
#include <map>

#include "vexo/agent/agent_texts.h"
#include "vexo/agent/background_run.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/agent/compaction.h"
#include "vexo/agent/conversation_summaries.h"
#include "vexo/agent/memory_store.h"
#include "vexo/agent/system_prompt.h"
#include "vexo/agent/test_support.h"
#include "vexo/agent/worker_tasks.h"
#include "testing/stub_cloud.h"
#include "vexo/tools/test_support.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/event_socket.h"
#include "vexo/hub/sessions.h"
#include "vexo/terminals/terminals.h"
#include "net/app.h"
#include "net/client.h"
#include "net/server.h"
#include "vexo/database/settings_db.h"
#include "vexo/projects/registry.h"
#include <boost/json/parse.hpp>

namespace vexo {
namespace {

namespace json = boost::json;
using test_support::run_io;

// One model stream: its chunks, then optionally a failure.
struct Script {
  // Handed to the sink in order, one call per entry.
  std::vector<std::string> chunks;
  // Thrown as an LlmRequestError after the chunks, so a script can fail midway through an answer
  // as well as at its start.
  std::optional<std::string> error;
};

class ScriptedClient : public llm::LLMClient {
 public:
  std::deque<Script> scripts;
  std::vector<llm::StreamRequest> requests;
  std::function<void()> on_stream;

  // With no script left, the stream ends without text or error, which the agent sees as an empty
  // answer rather than a failure.
  net::awaitable<void> stream_with_tools(llm::StreamRequest req, llm::TextSink sink) override {
    requests.push_back(req);
    if (on_stream) on_stream();
    Script s;
    if (!scripts.empty()) {
      s = std::move(scripts.front());
      scripts.pop_front();
    }
    for (const auto& c : s.chunks) {
      // A sink that returns false ends the stream at once, and a scripted error is then not
      // raised.
      if (!co_await sink(c)) co_return;
    }
    if (s.error) throw llm::LlmRequestError(*s.error);
  }
  net::awaitable<std::string> complete(std::string, json::array, double, int) override { co_return ""; }
};

// Runs turns on a fake clock: the sleep service records the delay and advances now_ instead of
// waiting, and the now service reads that value. Retry delays and the time budget can thus be
// checked exactly without real waiting.
class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::install_test_settings(dir_.path() / "data");
    client_ = std::make_shared<ScriptedClient>();
    auto& s = turn_services();
    s = default_turn_services();
    s.llm_client = [c = client_](const std::string&) { return c; };
    s.conversation_summaries = [](int) -> net::awaitable<std::string> { co_return ""; };
    // Replaces the wait between retries. The clock moves before the hook runs, so a hook sees the
    // time as it is after the wait.
    s.sleep = [this](AgentContext& ctx, std::chrono::duration<double> d) -> net::awaitable<void> {
      waits_.push_back(d.count());
      now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      if (on_sleep_) on_sleep_(ctx);
      co_return;
    };
    s.now = [this] { return now_; };
    ctx_->sequence_id = "seq-test";
  }
  // The services hold closures over this fixture, so they must be replaced before it is destroyed.
  void TearDown() override { turn_services() = default_turn_services(); }

  // Runs one turn with a default Agent and returns each piece the sink received, status lines
  // included. The sink always asks for more.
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
  // Held by pointer so that a table-driven test can swap in a fresh context for each case.
  std::unique_ptr<AgentContext> ctx_ = std::make_unique<AgentContext>();
  AgentContext& ctx() { return *ctx_; }
  std::vector<double> waits_;
  std::function<void(AgentContext&)> on_sleep_;
  // Starts at the clock's epoch; the value itself means nothing, only the differences made by the
  // faked waits.
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(TurnTest, StreamsTheAnswerAndKeepsItInTheHistory) {
  // The empty chunk in the middle must not reach the sink, so three chunks give two pieces.
  client_->scripts.push_back({{"Sal", "", "ut"}});
  EXPECT_EQ(run("  Bonjour \n"), (std::vector<std::string>{"Sal", "ut"}));
  ASSERT_EQ(ctx_->messages.size(), 2u);
  // The blanks around "  Bonjour \n" are gone before the message is stored and sent.
  EXPECT_EQ(ctx_->messages[0], (json::object{{"role", "user"}, {"content", "Bonjour"}}));
  EXPECT_EQ(ctx_->messages[1], (json::object{{"role", "assistant"}, {"content", "Salut"}}));
  const auto& req = client_->requests.at(0);
  EXPECT_TRUE(req.system.starts_with(kPersonaHeading));
  EXPECT_NE(req.system.find(kRulesHeading), std::string::npos);
  // The request ends with the user message just stored; the answer joins the history after the
  // stream.
  EXPECT_EQ(req.messages.back(), ctx_->messages[0]);
  // Read after the turn is over: the last phase stays on record under the sequence id.
  EXPECT_EQ(get_run_phases().at("seq-test"), "generating");
}

TEST_F(TurnTest, TheActiveProjectsBlockIsInTheSystemPrompt) {
  // The process-wide engine keeps the first data folder it is used on: this test's.
  config::settings().ensure_data_directories();
  // The project row below needs the tables, and the data directories must exist before the
  // database is opened in them.
  database::init_db();
  projects::get_or_create_project("site", "/w/site", "nextjs");
  ctx_->project_id = "site";
  client_->scripts.push_back({{"ok"}});
  run("hi");
  const std::string& system = client_->requests.at(0).system;
  EXPECT_NE(system.find("## 🌐 Projet Actif: site\nChemin: /w/site\nType: nextjs\n"), std::string::npos);
  // A project without a row adds nothing.
  ctx_->project_id = "elsewhere";
  // Same context, now with a project id that has no row: the block must disappear rather than keep
  // the previous project's text.
  client_->scripts.push_back({{"ok"}});
  run("again");
  EXPECT_EQ(client_->requests.at(1).system.find("Projet Actif"), std::string::npos);
}

TEST_F(TurnTest, ABackgroundRunReachesEveryWindowAndAlwaysEnds) {
  net::App app;
  net::Router r;
  add_event_socket_routes(r);
  app.include(r);
  net::Server server(net::io(), app);
  // Port 0 lets the system choose a free one, which listen returns, so parallel test runs do not
  // collide.
  const auto port = server.listen("127.0.0.1", 0);
  server.start();
  client_->scripts.push_back({{"Sal", "ut"}});
  int summaries_calls = 0;
  std::vector<json::object> got;
  // The lambda is called on the spot and run_io blocks until it ends, so its reference captures
  // stay valid throughout.
  run_io([&]() -> net::awaitable<void> {
    auto ws = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
    while (ws_manager().active_connections.empty()) co_await net::sleep_for(std::chrono::milliseconds(1));
    // A closed socket yields a "(closed)" object, so a lost message shows up as a readable
    // mismatch in the final comparison instead of a crash.
    auto next = [&]() -> net::awaitable<json::object> {
      auto m = co_await ws->read();
      json::object out{{"type", "(closed)"}};
      if (m) out = json::parse(m->data).as_object();
      co_return out;
    };
    Agent agent;
    const auto ok = co_await run_for_all_windows(agent, *ctx_, "Bonjour");
    EXPECT_EQ(ok.full_response, "Salut");
    EXPECT_FALSE(ok.error);
    // Two chunks and the final message; reading an exact number keeps the second run's messages
    // separate.
    for (int i = 0; i < 3; ++i) got.push_back(co_await next());

    // A turn that fails while it prepares still ends, after its error line.
    turn_services().conversation_summaries = [&](int) -> net::awaitable<std::string> {
      ++summaries_calls;
      throw std::runtime_error("summaries down");
      // Never reached, but it makes the lambda a coroutine, so the exception is raised when the
      // result is awaited and not at the call.
      co_return "";
    };
    const auto failed = co_await run_for_all_windows(agent, *ctx_, "Encore");
    EXPECT_EQ(failed.error, "summaries down");
    // The failing turn sends two messages: the error line as a chunk, then the end of the
    // sequence.
    for (int i = 0; i < 2; ++i) got.push_back(co_await next());
    co_await ws->close();
  }());
  // The same text is expected twice, as the chunk and as the full response, so a window that only
  // reads the final message also learns of the error.
  const std::string line = "\n\n❌ **Erreur:** summaries down\n\n";
  const std::vector<json::object> want = {
      {{"type", "sequence_chunk"}, {"sequence_id", "seq-test"}, {"chunk", "Sal"}},
      {{"type", "sequence_chunk"}, {"sequence_id", "seq-test"}, {"chunk", "ut"}},
      {{"type", "sequence_done"}, {"sequence_id", "seq-test"}, {"full_response", "Salut"}},
      {{"type", "sequence_chunk"}, {"sequence_id", "seq-test"}, {"chunk", line}},
      {{"type", "sequence_done"}, {"sequence_id", "seq-test"}, {"full_response", line}},
  };
  EXPECT_EQ(got, want);
  server.stop();
  // Gives the io loop time to finish what the server's stop and the closed socket left pending,
  // before the shared connection list is cleared.
  test_support::run_io_for(std::chrono::milliseconds(5));
  ws_manager().active_connections.clear();
  // One call only: a failure while the turn is being prepared is not retried the way a failed
  // stream is.
  EXPECT_EQ(summaries_calls, 1);
}

// A model stream that never ends; it notes when it starts and when its frame is gone.
class StalledClient : public llm::LLMClient {
 public:
  bool started = false;
  bool ended = false;
  net::awaitable<void> stream_with_tools(llm::StreamRequest, llm::TextSink) override {
    // The destructor runs however the coroutine ends, cancellation included, so the flag shows
    // that the frame was really torn down.
    struct Guard {
      bool& ended;
      ~Guard() { ended = true; }
    } guard{ended};
    // Set after the guard exists, so a test that has seen started can rely on ended being set
    // later.
    started = true;
    co_await net::sleep_for(std::chrono::hours(1));
  }
  net::awaitable<std::string> complete(std::string, json::array, double, int) override { co_return ""; }
};

TEST_F(TurnTest, ABackgroundRunInFlightIsCancelledAndWaitedForWhenTheGroupStops) {
  auto stalled = std::make_shared<StalledClient>();
  turn_services().llm_client = [stalled](const std::string&) { return stalled; };
  // Shared ownership, because the background run goes on after the call that started it. The use
  // count at the end of the test shows when the run has let go.
  auto ctx = std::make_shared<AgentContext>();
  ctx->sequence_id = "seq-bg";
  const std::string name = start_for_all_windows(Agent{}, ctx, "Bonjour");
  // Only the prefix is compared; the rest of the name after the # is left open.
  EXPECT_TRUE(name.starts_with("background turn seq-bg #"));
  // Stopping earlier could catch a task that had not reached the model, and ended would then never
  // be set.
  ASSERT_TRUE(test_support::run_io_until([&] { return stalled->started; }));
  EXPECT_EQ(background_tasks().running(), std::vector<std::string>{name});

  // Returning from stop is not enough on its own: the checks after it require the coroutine
  // destroyed, the group empty and the context released.
  run_io(background_tasks().stop(std::chrono::milliseconds(50), std::chrono::milliseconds(500)));
  EXPECT_TRUE(stalled->ended);
  EXPECT_TRUE(background_tasks().running().empty());
  EXPECT_EQ(ctx.use_count(), 1);  // the task let go of the context
}

TEST_F(TurnTest, NoMessageAndNoHistoryYieldsNothing) {
  EXPECT_TRUE(run(std::nullopt).empty());
  // A message of blanks counts as no message, and with an empty history there is nothing to send
  // to the model.
  EXPECT_TRUE(run("   ").empty());
  EXPECT_TRUE(client_->requests.empty());
}

// Each case scripts its failures followed by "ok", then compares the complete output and the
// complete list of delays.
TEST_F(TurnTest, FailuresAreRetriedWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> errors;  // one failing stream each, then "ok"
    std::vector<std::string> lines;   // status lines expected before "ok"
    std::vector<double> waits;
  };
  // Where the expected numbers come from: 90000 used of 100000 is the 90% shown; a hint of 30
  // seconds gives a wait of 31; three bad requests wait 5, 10 and 20 seconds, but only the first
  // one prints a status line.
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
    // A fresh context, so the history and any retry state of the previous case cannot influence
    // this one.
    ctx_ = std::make_unique<AgentContext>();
    ctx_->sequence_id = "seq-test";
    waits_.clear();
    client_->scripts.clear();
    for (const auto& e : c.errors) client_->scripts.push_back({{}, e});
    client_->scripts.push_back({{"ok"}});
    auto expected = c.lines;
    expected.push_back("ok");
    // Comparing the whole output also proves silence: a status line for the second or third bad
    // request would make it fail.
    EXPECT_EQ(run("go"), expected);
    EXPECT_EQ(waits_, c.waits);
  }
}

TEST_F(TurnTest, AFourthBadRequestEndsTheTurn) {
  // Four failures are three retries and the one that ends the turn. The error text shows a quoted
  // message field, and only its content is meant for the user.
  for (int i = 0; i < 4; ++i) client_->scripts.push_back({{}, "HTTP 400: {'message': 'tools.0 is invalid'}"});
  const auto out = run("go");
  EXPECT_EQ(out.back(), "\n\n❌ **Erreur de requête:** tools.0 is invalid");
  // No wait follows the fourth failure, so the delays are the same three as in the case that
  // recovers.
  EXPECT_EQ(waits_, (std::vector<double>{5, 10, 20}));
}

TEST_F(TurnTest, ATooLargeHistoryIsReducedWithoutWaiting) {
  // Even numbers are user messages and odd ones assistant messages, m0 to m8; "tenth" makes ten.
  for (int i = 0; i < 9; ++i) {
    ctx_->messages.push_back(json::object{{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
  }
  client_->scripts.push_back({{}, "HTTP 400: maximum context length exceeded"});
  client_->scripts.push_back({{"ok"}});
  const auto out = run("tenth");
  // A too large context is also an HTTP 400, yet it is answered by shrinking the history and not
  // by the delayed retry of a bad request.
  EXPECT_EQ(out, (std::vector<std::string>{"\n\n⚡ *Réduction automatique (10 → 3 messages)...*\n\n", "ok"}));
  EXPECT_TRUE(waits_.empty());
  const auto& second = client_->requests.at(1).messages;
  // Ten messages become a note, m8 and "tenth". The note counts the 8 removed, m0 to m7, and
  // quotes the last three of them.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(json::value_to<std::string>(second[0].at("content")),
            "📜 Contexte réduit (8 msgs retirés): [assistant: m5...] → [user: m6...] → [assistant: m7...]");
}

TEST_F(TurnTest, AnEmptyStreamIsRetriedWithACappedDelay) {
  // Ten streams with neither text nor error; a stream beyond them would look the same, since an
  // exhausted queue also answers nothing.
  for (int i = 0; i < 10; ++i) client_->scripts.push_back({});
  const auto out = run("go");
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0], "\n\n⏳ *Pas de réponse reçue, nouvelle tentative dans 5s...*\n\n");
  // The delay doubles from 5 to 80; the next would be 160 and is held at 120 from then on.
  EXPECT_EQ(waits_, (std::vector<double>{5, 10, 20, 40, 80, 120, 120, 120, 120, 120}));
  // The one message is the user's own; an empty answer must not enter the history.
  EXPECT_EQ(ctx_->messages.size(), 1u) << "nothing stored";
}

TEST_F(TurnTest, AStopDuringAWaitEndsTheTurnAndTheNextTurnAnswers) {
  client_->scripts.push_back({{}, "HTTP 503: unavailable"});
  // Stops the conversation from inside the faked wait, the way a user would while the agent is
  // waiting to retry.
  on_sleep_ = [](AgentContext& ctx) { ctx.cancel(); };
  const auto out = run("go");
  EXPECT_EQ(out.back(), agent_texts::kStopped);
  // The stop is noticed after the wait, before another request goes out.
  EXPECT_EQ(client_->requests.size(), 1u);
  on_sleep_ = nullptr;
  client_->scripts.push_back({{"back"}});
  // The stop belongs to the turn it interrupted: the same context answers normally on the next
  // message.
  EXPECT_EQ(run("again"), (std::vector<std::string>{"back"}));
}

TEST_F(TurnTest, TheRetryBudgetEndsEndlessFailures) {
  // More failures than the budget allows, so it is the budget that ends the turn and not the end
  // of the scripts.
  for (int i = 0; i < 40; ++i) client_->scripts.push_back({{}, "connection reset"});
  const auto out = run("go");
  EXPECT_EQ(out.back(), "\n\n❌ **L'agent a épuisé son budget de 10 minutes de tentatives.** Veuillez réessayer.\n\n");
  double total = 0;
  for (double w : waits_) total += w;
  EXPECT_GT(total, 600);
  // Without its last delay the total is still within 600 seconds: a wait that begins inside the
  // budget is completed, and none begins after it. The small tolerance lets a sum of exactly 600
  // pass.
  EXPECT_LT(total - waits_.back(), 600.0 + 1e-9);
}

TEST_F(TurnTest, RepeatedToolCallsAddTheLoopBreakMessage) {
  // Tool calls and their results arrive as marked blocks within the streamed text, so the loop can
  // be detected from the chunks alone.
  const std::string call = "🔧 **read_file**\n```json\n{\"path\": \"a\"}\n```";
  const std::string result = "📋 **read_file**\n```\nsame\n```";
  // The same call with the same result three times, between a progress line and the closing text.
  client_->scripts.push_back({{"\n⏳ read_file...\n", call, result, call, result, call, result, "Done."}});
  const auto out = run("read it");
  EXPECT_EQ(out.back(), agent_texts::kLoopDetected);
  // The order is the user message, the loop-break message, then the answer.
  ASSERT_EQ(ctx_->messages.size(), 3u);
  EXPECT_EQ(json::value_to<std::string>(ctx_->messages[1].at("content")), agent_texts::LOOP_BREAK_MESSAGE);
  // The call and result blocks are removed, while the progress line and "Done." remain, without
  // the leading newline.
  EXPECT_EQ(json::value_to<std::string>(ctx_->messages[2].at("content")), "⏳ read_file...\nDone.") << "blocks stay out of the history";
}

TEST_F(TurnTest, ASummaryFileReplacesTheHistory) {
  // Saved before the turn, so the summary is there when the history is put together.
  ctx_->save_sequence_summary("We talked about cats.");
  ctx_->messages.push_back(json::object{{"role", "user"}, {"content", "one"}});
  ctx_->messages.push_back(json::object{{"role", "assistant"}, {"content", "two"}});
  client_->scripts.push_back({{"ok"}});
  run("three");
  const auto& sent = client_->requests.at(0).messages;
  // The summary opens the request and the new message closes it. Three messages are sent in all,
  // although the history alone already holds three.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::value_to<std::string>(sent[0].at("content")),
            "📜 **Résumé de la conversation précédente:**\n\nWe talked about cats.\n\n---\n*Suite de la conversation:*");
  EXPECT_EQ(json::value_to<std::string>(sent[2].at("content")), "three");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "summaries" / "seq-test.md"));

  // A context without a usable id keeps its summary in memory only: no file is written
  // anywhere, and a later context of the same id finds none.
  const auto summaries = dir_.path() / "data" / "summaries";
  // Ids that are empty, name a directory or contain a slash; used as file names they would give no
  // proper file or one outside the summaries folder.
  for (const std::string id : {"", ".", "..", "../seq-test", "a/b"}) {
    AgentContext unnamed;
    unnamed.sequence_id = id;
    unnamed.save_sequence_summary("x");
    EXPECT_EQ(unnamed.sequence_summary, std::optional<std::string>("x")) << id;
    // A second context with the same id shows that nothing was kept outside the first object.
    AgentContext later;
    later.sequence_id = id;
    EXPECT_FALSE(later.load_sequence_summary().has_value()) << id;
  }
  std::vector<std::string> written;
  // Walks the whole temporary folder and not just the summaries, so a file that landed one level
  // up would be found as well.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (e.is_regular_file() && e.path().extension() == ".md") {
      written.push_back(e.path().lexically_relative(dir_.path()).string());
    }
  }
  EXPECT_EQ(written, std::vector<std::string>{"data/summaries/seq-test.md"});
  // The valid file still holds its first text; none of the saves of "x" reached it.
  EXPECT_EQ(test_support::read_file(summaries / "seq-test.md"), "We talked about cats.");
}

TEST_F(TurnTest, TheGatewayUnavailableEndsWithItsMessage) {
  turn_services().llm_client = [](const std::string&) -> std::shared_ptr<llm::LLMClient> {
    throw llm::LlmUnavailable();
  };
  // The output is exactly one line, without any retry status before it.
  EXPECT_EQ(run("hi"), (std::vector<std::string>{std::string("Error: ") + llm::kOrbekUnavailable}));
}

TEST_F(TurnTest, CancelRunNeedsAKnownSession) {
  EXPECT_FALSE(cancel_run("nobody"));
  auto [id, ctx] = get_or_create_session();
  // The run is found by its id in the session list, and the flag is set on the very context that
  // the session holds.
  EXPECT_TRUE(cancel_run(id));
  EXPECT_TRUE(ctx->is_cancelled());
  test_support::run_io_for(std::chrono::milliseconds(5));
  // Sessions are process-wide and this fixture does not clear them, so the test removes its own.
  sessions().erase(id);
}

// An in-memory memory store for the accessors, the prompt and the flush.
struct FakeMemory {
  std::map<std::string, std::string> texts;
  // Lists keyed by category; an item's id is its position in the list, written as text.
  std::map<std::string, std::vector<MemoryItem>> items;
  // Replaces four functions of the process-wide store with closures over this object. It must
  // therefore stay in place while they are in use, and the destructor puts the cloud store back.
  FakeMemory() {
    auto& s = memory_store();
    // Reading an unknown name creates an empty text, so absent and empty memories look alike to
    // the code under test.
    s.get_unique_memory = [this](std::string c) -> net::awaitable<std::string> { co_return texts[c]; };
    s.set_unique_memory = [this](std::string c, std::string t) -> net::awaitable<MemoryWrite> {
      texts[c] = std::move(t);
      co_return MemoryWrite{};
    };
    s.list_memory_items = [this](std::string c) -> net::awaitable<std::vector<MemoryItem>> { co_return items[c]; };
    s.add_memory_item = [this](std::string k, std::string v, std::string c) -> net::awaitable<MemoryWrite> {
      items[c].push_back({std::to_string(items[c].size()), std::move(k), std::move(v), c});
      co_return MemoryWrite{};
    };
  }
  ~FakeMemory() { memory_store() = cloud_memory_store(); }
};

// Builds n messages that alternate user and assistant, starting with the user. Each is filled with
// its own letter, repeating after 26, so a wrong message is easy to recognise.
json::array plain_history(int n, std::size_t chars) {
  json::array out;
  for (int i = 0; i < n; ++i) {
    out.push_back(json::object{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(chars, 'a' + i % 26)}});
  }
  return out;
}

TEST_F(TurnTest, CompactionFlushesMemoriesOncePerInterval) {
  FakeMemory memory;
  // The time of the last flush is shared by the whole process; without the reset, an earlier test
  // could suppress the flush this one expects.
  reset_memory_flush_clock();
  // These three lines give two memories: "- a" as it stands, "- b" out of "- - b", and nothing for
  // "-- c".
  client_->scripts.push_back({{"- a\n- - b\n-- c"}});  // the flush
  client_->scripts.push_back({{"## Goal\nCats."}});      // the summary
  // Ten messages with two kept: eight go into the summary, and the result is that summary followed
  // by the two.
  const auto result = run_io(compact_messages(plain_history(10, 50), "small", 2, ctx_.get()));
  EXPECT_EQ(result.compacted_count, 8);
  EXPECT_EQ(result.kept_count, 2);
  ASSERT_EQ(result.messages.size(), 3u);
  EXPECT_EQ(json::value_to<std::string>(result.messages[0].at("content")),
            "📜 **Context Summary (auto-compacted):**\n\n## Goal\nCats.");
  const auto& flushed = memory.items["deep_memory"];
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0].value, "- a");
  EXPECT_EQ(flushed[1].value, "- b");
  EXPECT_NE(flushed[0].key, flushed[1].key) << "one item per memory";
  EXPECT_TRUE(flushed[0].key.starts_with("Auto-extracted (compaction) "));

  // Within 300 s: no second flush request, only the summary.
  client_->requests.clear();
  // Only one script is queued, so a second flush would take it and leave the summary with nothing.
  client_->scripts.push_back({{"## Goal\nDogs."}});
  run_io(compact_messages(plain_history(10, 50), "small", 2, ctx_.get()));
  EXPECT_EQ(client_->requests.size(), 1u);
  // Five messages with 4 kept: nothing to compact.
  EXPECT_EQ(run_io(compact_messages(plain_history(5, 50), "small", 4, nullptr)).compacted_count, 0);
}

TEST_F(TurnTest, ALongHistoryIsCompactedAndTheMarkerShownOnce) {
  FakeMemory memory;
  // 7 times 25,000 characters is 175,000, which at 2.5 characters per token gives the 70,000.
  ctx_->messages = plain_history(7, 25000);  // 70,000 estimated tokens of user and assistant text
  for (auto& m : ctx_->messages) m.as_object()["role"] = "user";  // pruning leaves user text alone
  client_->scripts.push_back({{"Résumé"}});  // the summary of the 4 oldest
  client_->scripts.push_back({{"ok"}});
  const auto out = run("next");
  ASSERT_EQ(out.size(), 2u);
  // The seven long messages and "next" make eight: four compacted and four kept. The marker's JSON
  // is plain ASCII, so é appears as an escape.
  EXPECT_EQ(out[0], "\n📦COMPACT:{\"summary\": \"R\\u00e9sum\\u00e9\", \"compacted_count\": 4, \"kept_count\": 4}📦\n");
  EXPECT_EQ(out[1], "ok");
  // The file keeps the bare summary in UTF-8, without the marker or its escapes.
  EXPECT_EQ(test_support::read_file(dir_.path() / "data" / "summaries" / "seq-test.md"), "Résumé");
  // The event is cleared once shown, so the next turn does not print the marker again.
  EXPECT_FALSE(ctx_->compaction_event.has_value());
}

TEST(MemoryAccessors, AppendEditAndDelete) {
  FakeMemory memory;
  AgentContext ctx;
  // In an empty memory the heading is created together with the text.
  run_io(ctx.append_to_memory("my_human", "Work", "x"));
  EXPECT_EQ(memory.texts["my_human"], "## Work\n\nx\n");
  memory.texts["computer"] = "## A\n\nfoo\n\n## B\nbar";
  // The heading A exists, so the text goes to the end of its section, before B, and no second
  // heading appears.
  run_io(ctx.append_to_memory("computer", "A", "x"));
  EXPECT_EQ(memory.texts["computer"], "## A\n\nfoo\n\nx\n\n## B\nbar");
  // "Work history" merely begins with "Work" and must not match. A new section is added, and it
  // goes before the closing rule rather than after it.
  memory.texts["soul"] = "## Work history\nold\n---\nend";
  run_io(ctx.append_to_memory("soul", "Work", "new"));
  EXPECT_EQ(memory.texts["soul"], "## Work history\nold\n\n## Work\n\nnew\n\n---\nend");
  // Projects are kept as items instead of one text, so the section title becomes the item's key.
  run_io(ctx.append_to_memory("projects", "Site", "A shop"));
  ASSERT_EQ(memory.items["projects"].size(), 1u);
  EXPECT_EQ(memory.items["projects"][0].key, "Site");
  EXPECT_THROW(run_io(ctx.append_to_memory("contacts", "a", "b")), std::invalid_argument);
  // An unknown name is treated differently by direction: a write throws, a read gives an empty
  // text.
  EXPECT_EQ(run_io(ctx.get_memory_file("contacts")), "");

  memory.texts["my_human"] = "a\n\nb\n\nc";
  EXPECT_EQ(run_io(ctx.delete_from_memory("my_human", "b")), "✅ Memory cleaned in `my_human`: Content deleted successfully.");
  // Taking "b" out of the middle would leave two blank gaps; they are merged into one.
  EXPECT_EQ(memory.texts["my_human"], "a\n\nc");
  // Text that is not found is reported as an answer and not as an exception.
  EXPECT_EQ(run_io(ctx.edit_memory("my_human", "zzz", "y")),
            "❌ Content not found in `my_human`. Make sure the text matches exactly.");
  EXPECT_EQ(run_io(ctx.edit_memory("my_human", "c", "d")), "✅ Memory edited in `my_human`: Replaced content successfully.");
  EXPECT_EQ(memory.texts["my_human"], "a\n\nd");
  // There is no single text to edit in a category made of items, so this throws.
  EXPECT_THROW(run_io(ctx.edit_memory("projects", "a", "b")), std::invalid_argument);
  // An empty memory is a different case from a text that does not match: here the deletion throws.
  memory.texts["computer"].clear();
  EXPECT_THROW(run_io(ctx.delete_from_memory("computer", "a")), std::invalid_argument);
}

TEST(SystemPrompt, BuiltFromItsParts) {
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data", {{"CAMERA_MODE", "off"}});
  FakeMemory memory;
  memory.texts["my_human"] = "Ada\n\nLikes tea\nLives in Paris";
  // Seven items against a list that names five, so the prompt line has to end with "+2 more".
  for (int i = 0; i < 7; ++i) memory.items["deep_memory"].push_back({"", "k" + std::to_string(i), "v"});
  AgentContext ctx;
  const std::string p = run_io(build_system_prompt(ctx, "", ""));
  EXPECT_TRUE(p.starts_with(kPersonaHeading));
  // The body's vital signs and the age since the first run (the birth file is new here).
  const auto brain = p.find("- 🧠 Mon CPU est mon cerveau (");
  // Fatal on purpose: the substr below would throw if the line had not been found.
  ASSERT_NE(brain, std::string::npos);
  const std::string brain_line = p.substr(brain, p.find('\n', brain) - brain);
  EXPECT_NE(brain_line.find(" CPU:"), std::string::npos) << brain_line;
  EXPECT_NE(brain_line.find("% MEM:"), std::string::npos) << brain_line;
  EXPECT_NE(p.find("Tu es né il y a 0 minutes. "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / ".vexo_birth"));
  EXPECT_NE(p.find("### 💗 Mon Humain\n1. Ada\n3. Likes tea\n4. Lives in Paris"), std::string::npos);
  EXPECT_NE(p.find("- 🧠 **deep_memory** (7 items): k0, k1, k2, k3, k4 (+2 more)"), std::string::npos);
  EXPECT_NE(p.find("## 👁️ Sens: 📷 Caméra INTERDITE par l'utilisateur | 🔇 Oreilles fermées"), std::string::npos);
  EXPECT_NE(p.find("Aucune conversation précédente."), std::string::npos);
  EXPECT_EQ(p.find("### 5. MA VOIX"), std::string::npos) << "no voice without a key or proxy";
  EXPECT_NE(p.find("### 4. QUAND JE ME RÉVEILLE PAR ALARME"), std::string::npos);
  EXPECT_TRUE(p.ends_with("**JE SUIS CET ORDINATEUR. J'AGIS. J'APPRENDS. JE GRANDIS.**"));

  // The profile adds two things: a prefix that comes before everything else, and a soul text of
  // its own.
  AgentProfile profile{"p", "P", json::object{{"system_prompt_prefix", "Be brief."}, {"soul", "A calm soul."}}};
  ctx.profile = profile;
  ctx.project_id = "missing-site";
  const std::string q = run_io(build_system_prompt(ctx, "* **01/03 09:05** -- T (2 msgs)\n", ""));
  EXPECT_TRUE(q.starts_with("Be brief.\n\n---\n\n# 🫀"));
  EXPECT_NE(q.find("\n---\nA calm soul.\n"), std::string::npos);
  EXPECT_NE(q.find("## 🌐 ACTIVE PROJECT: missing-site"), std::string::npos);
  // The id has no folder, so the project is named but no path is given.
  EXPECT_EQ(q.find("Path: "), std::string::npos) << "the short block for a missing folder";
}

TEST(SystemPrompt, PromisesOnlyWhatThisMachineDoes) {
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data", {{"VERCEL_TOKEN", ""}, {"ELEVENLABS_API_KEY", ""}});
  FakeMemory memory;
  // Outside answers come from the stub, so the test decides which services appear to be up.
  llm::StubCloud cloud;
  // The model gateway serves, but the edge proxy that stands in for outside keys does not.
  cloud.script.is_orbek_proxy_available = [] { return true; };
  AgentContext ctx;
  // Builds the prompt anew on each call, so a change to the stub or to the tool list shows in the
  // next one.
  const auto prompt = [&] { return run_io(build_system_prompt(ctx, "", "")); };
  const std::string bare = prompt();
  EXPECT_NE(bare.find("- 💻 **Terminal & fichiers**"), std::string::npos);
  EXPECT_NE(bare.find("- 🔍 **Recherche web**"), std::string::npos);
  // Both the section titles and the tool names are checked, since a tool mentioned without being
  // available would mislead the model.
  for (const char* absent : {"Création de sites web", "**Documents**", "create_document", "scaffold_website"}) {
    EXPECT_EQ(bare.find(absent), std::string::npos) << absent;
  }
  // The memory tools run here.
  for (const char* present : {"- 🧠 **Mémoire persistante**", "### 3. MA MÉMOIRE EST MON TRÉSOR",
                              "pause_agent", "remember_human", "save_skill", "### 3bis."}) {
    EXPECT_NE(bare.find(present), std::string::npos) << present;
  }
  // The browser and screenshot tools run here.
  EXPECT_NE(bare.find("### 6bis. NAVIGATION WEB AUTONOME"), std::string::npos);
  EXPECT_NE(bare.find("### 6ter. VISION"), std::string::npos);
  // The task and sense tools run here.
  EXPECT_NE(bare.find("- ⏰ **Tâches & réveils**"), std::string::npos);
  EXPECT_NE(bare.find("- 👁️ **Sens (caméra/micro)**"), std::string::npos);
  EXPECT_NE(bare.find("- Tâches ponctuelles : `create_task`"), std::string::npos);
  EXPECT_NE(bare.find("### 4. QUAND JE ME RÉVEILLE PAR ALARME"), std::string::npos);
  EXPECT_NE(bare.find("### 8. AVANT DE M'ARRÊTER"), std::string::npos);

  // Once the families are there, the prompt names them; Vercel and the voice wait for the proxy.
  tools::test_support::ToolsAvailable built(
      {"remember_human", "pause_agent", "create_task", "vercel_deploy", "loud_speaking"});
  const std::string with_tools = prompt();
  for (const char* present : {"- 🧠 **Mémoire persistante**", "- ⏰ **Tâches & réveils**",
                              "### 3. MA MÉMOIRE EST MON TRÉSOR", "j'appelle `pause_agent` quand j'ai fini.",
                              "- Tâches ponctuelles : `create_task`"}) {
    EXPECT_NE(with_tools.find(present), std::string::npos) << present;
  }
  // vercel_deploy and loud_speaking are now available as tools, but with an empty token, an empty
  // key and no proxy their sections must still stay out.
  EXPECT_EQ(with_tools.find("**Vercel**"), std::string::npos);
  EXPECT_EQ(with_tools.find("### 5. MA VOIX"), std::string::npos);
  // Only the proxy changes between the two prompts, so the sections that appear are due to it
  // alone.
  cloud.script.is_proxy_active = [] { return true; };
  const std::string proxied = prompt();
  EXPECT_NE(proxied.find("- ▲ **Vercel**"), std::string::npos);
  EXPECT_NE(proxied.find("### 5. MA VOIX"), std::string::npos);
  EXPECT_EQ(proxied.find("Neon"), std::string::npos) << "no Neon tool on this machine";
}

TEST(WorkerTasks, PromptLinesWithBadgesAndDueTimes) {
  EXPECT_EQ(format_tasks({}, std::chrono::system_clock::now()), "No scheduled tasks.");
  // A fixed time keeps the expected due texts independent of when the test runs.
  const auto now = std::chrono::system_clock::from_time_t(1772352902);  // 2026-03-01T08:15:02Z
  const std::string ctx100(100, 'c');
  const auto tasks = json::parse(R"([
    {"status":"pending","priority":"high","title":"Call Bob","context":"invoice","scheduled_for":"2026-03-01T08:20:02Z"},
    {"status":"running","priority":"medium","title":"","context":")" + ctx100 + R"(","scheduled_for":"2026-03-01T11:20:32+01:00"},
    {"status":"paused","priority":"low","title":"T","scheduled_for":"2026-03-03T08:15:02Z"},
    {"status":"awaiting_input","priority":"urgent","title":"U","scheduled_for":"2026-03-01T08:15:01Z"},
    {"title":"V","scheduled_for":"2026-03-01T09:00:00"},
    {"status":"waiting","title":"W","scheduled_for":"soon"}
  ])").as_array();
  // With the clock at 08:15:02 UTC, 08:20:02 is "in 5min", 11:20:32+01:00 is 10:20:32 UTC and so
  // "in 2h05", and one second earlier is "overdue". A time without an offset or an unreadable one
  // shows no due text. Context is cut to 80 characters, an unknown priority leaves its badge
  // empty, and a row without status or priority is shown as pending and low.
  EXPECT_EQ(format_tasks(tasks, now),
            "- ⏰ 🔴 **Call Bob** (in 5min): invoice\n"
            "- 🔄 🟡 **Untitled** (in 2h05): " + std::string(80, 'c') + "\n"
            "- ⏸ 🟢 **T** (in 2d): \n"
            "- ⏳  **U** (overdue): \n"
            "- ⏰ 🟢 **V**: \n"
            "- ⏳ 🟢 **W**: ");
  EXPECT_TRUE(is_active_task_status("awaiting_confirmation"));
  EXPECT_FALSE(is_active_task_status("completed"));
  EXPECT_FALSE(is_active_task_status("stale"));
}

TEST(WorkerTasks, PendingTasksAreDueAtTheirTimeReadAsUtcWithoutOffset) {
  const auto now = std::chrono::system_clock::from_time_t(1772352902);  // 2026-03-01T08:15:02Z
  // The rows sit one second on either side of the clock, and one falls exactly on it:
  // 09:15:02+01:00 is 08:15:02 UTC. A time without an offset counts as UTC, and 10:00+01:00 is
  // 09:00 UTC, so still ahead.
  const auto tasks = json::parse(R"([
    {"id":"past","scheduled_for":"2026-03-01T08:15:01Z"},
    {"id":"now","scheduled_for":"2026-03-01T09:15:02+01:00"},
    {"id":"ahead","scheduled_for":"2026-03-01T08:15:03Z"},
    {"id":"bare-past","scheduled_for":"2026-03-01T08:00:00"},
    {"id":"bare-ahead","scheduled_for":"2026-03-01T09:00:00"},
    {"id":"east-ahead","scheduled_for":"2026-03-01T10:00:00+01:00"},
    {"id":"none"},
    {"id":"null","scheduled_for":null},
    {"id":"unreadable","scheduled_for":"soon"},
    "not a row"
  ])").as_array();
  std::vector<std::string> due;
  for (const auto& t : due_tasks(tasks, now)) due.emplace_back(t.at("id").as_string());
  // A task due exactly now is included, the input order is kept, and rows without a readable time
  // are passed over without an error.
  EXPECT_EQ(due, (std::vector<std::string>{"past", "now", "bare-past"}));

  // Signed out: nothing is due.
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data");
  EXPECT_TRUE(run_io(get_pending_scheduled_tasks()).empty());
}

TEST(Compaction, PrunesOldLongOutputs) {
  json::array msgs{json::object{{"role", "assistant"}, {"content", std::string(1500, 'a')}},
                   json::object{{"role", "user"}, {"content", std::string(100, 'u')}}};
  // The recent user message of 100 characters uses up the 40 tokens that are protected, at 2.5
  // characters per token, so the older output falls outside.
  auto [out, freed] = prune_old_tool_outputs(msgs, 40);
  EXPECT_EQ(json::value_to<std::string>(out[0].at("content")), std::string(300, 'a') + "... [1500 chars truncated]");
  EXPECT_EQ(out[1], msgs[1]);
  // 1500 characters are 600 tokens. What remains is 300 characters plus a note of 26, and 326
  // divided by 2.5 is 130 when rounded down.
  EXPECT_EQ(freed, 600 - 130);
  // With a limit larger than the whole history nothing is pruned, so nothing is freed.
  EXPECT_EQ(prune_old_tool_outputs(msgs, 100000).second, 0);
}

TEST(ConversationSummaries, OneEntryPerConversation) {
  // A conversation without messages gives no entry, not even its title line.
  EXPECT_EQ(generate_conversation_summary("T", {}, "2026-03-01T09:05:00+01:00"), "");
  // Sixty characters is the longest closing message quoted whole; the last check adds one more and
  // gets the cut form with dots.
  const std::string sixty(60, 'q');
  // The opening quotes the first user message with its newline turned into a space; the end quotes
  // the last message of each side.
  EXPECT_EQ(generate_conversation_summary(
                "Cats", {{"user", "Tell me\nabout cats"}, {"assistant", "🔧 **x**\nThey purr."}, {"user", sixty}, {"assistant", "Sure"}},
                "2026-03-01T09:05:00+01:00"),
            "* **01/03 09:05** -- Cats (4 msgs)\n  Debut: Tell me about cats\n  Fin: U: " + sixty + " -> A: Sure\n");
  // The tool line at the head of the answer is left out, so only "They purr." is quoted.
  EXPECT_NE(generate_conversation_summary("C", {{"user", sixty + "r"}, {"assistant", "🔧 **x**\nThey purr."}}, "2026-03-01T09:05:00Z")
                .find("U: " + sixty + "... -> A: They purr."),
            std::string::npos);
}

TEST(PromptTerminals, ListsTheConversationsTerminalsRunningFirst) {
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data");
  auto& manager = terminals::get_terminal_manager();
  AgentContext ctx;
  ctx.sequence_id = "seq-terminals";
  EXPECT_EQ(ctx.format_terminals_for_context(), "Aucun terminal actif.");
  const auto done = run_io(manager.create_terminal("true", ctx.sequence_id));
  // The command exits at once, but its end is noticed on the io loop, so the status has to be
  // polled.
  ASSERT_TRUE(test_support::run_io_until([&] { return done->status == "stopped"; }));
  EXPECT_EQ(ctx.format_terminals_for_context(), "🔴 **1 terminal(s) arrêté(s)**: " + done->id);

  // Longer than 40 characters on purpose: the listing cuts it right after "than for" and adds
  // dots.
  const auto web = run_io(manager.create_terminal("sleep 30; echo a command longer than forty characters",
                                                  ctx.sequence_id, "", "web"));
  // Belongs to another conversation, so it must not appear or be counted, although it is running.
  run_io(manager.create_terminal("sleep 30", "another conversation"));
  // Set by hand in place of real output; of the two addresses only the first is listed.
  web->detected_urls = {"http://localhost:5173/", "http://localhost:5174/"};
  // Five events, of which the listing shows the last three in order: critical, high, critical.
  // Each message of 70 characters is cut to 60.
  for (const char* priority : {"high", "low", "critical", "high", "critical"}) {
    web->add_event({web->id, std::string("e_") + priority, priority, std::string(70, 'm'), {}, ""});
  }
  EXPECT_EQ(ctx.format_terminals_for_context(),
            "🟢 **1 terminal(s) actif(s):**\n"
            "  - **" + web->id + "** (web): `sleep 30; echo a command longer than for...` → http://localhost:5173/\n"
            "    🔔 [critical] e_critical: " + std::string(60, 'm') + "\n"
            "    🔔 [high] e_high: " + std::string(60, 'm') + "\n"
            "    🔔 [critical] e_critical: " + std::string(60, 'm') + "\n"
            "\n🔴 1 terminal(s) arrêté(s): " + done->id);
  // The two sleeping commands would otherwise go on for up to thirty seconds in the shared
  // manager.
  run_io(manager.shutdown());
}

}  // namespace
}  // namespace vexo
