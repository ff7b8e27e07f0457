/*
 * Tests the process-wide hook registry and the built-in hooks that register_builtin_hooks() adds
 * to it. The fixture tests mostly register coroutine handlers that note a label in a local vector,
 * then drive the event loop with run_io or run_io_until and compare the labels and the captured
 * log. Built-in hooks are checked through their effects: the registry listing, log lines, audit
 * files and calls to replaced services. Handlers capture test locals by reference and the registry
 * is shared, so it has to be emptied around each fixture test.
 */
#include "vexo/agent/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/serialize.hpp>

#include <sstream>

#include "vexo/agent/test_support.h"

namespace vexo {
namespace {

namespace asio = boost::asio;
using test_support::LogCapture;
using test_support::run_io;
using ::testing::ElementsAre;

class HooksTest : public ::testing::Test {
 protected:
  // Cleared before as well as after, so built-in or leftover handlers cannot add entries to what a
  // test observes.
  void SetUp() override { get_hook_registry().clear(); }
  void TearDown() override { get_hook_registry().clear(); }
};

// The label is captured by value because the handler outlives this call, while `seen` must outlive
// the registration. A lambda coroutine reads its captures from the lambda object, so the stored
// handler must stay alive until the coroutine ends.
HookHandler recorder(std::vector<std::string>& seen, std::string label) {
  return [&seen, label](const HookPayload&) -> net::awaitable<void> {
    seen.push_back(label);
    co_return;
  };
}

TEST_F(HooksTest, EmitRunsHooksByPriorityAndSurvivesAFailingOne) {
  auto& r = get_hook_registry();
  std::vector<std::string> seen;
  // Registered out of run order on purpose: priorities 5, 1, 0, 5 must run as first (0), bad (1),
  // late (5), late-too (5).
  r.register_hook(HookEvent::STARTUP, "late", recorder(seen, "late"), 5);
  r.register_hook(HookEvent::STARTUP, "bad",
                  [](const HookPayload&) -> net::awaitable<void> {
                    throw std::runtime_error("boom");
                    // Never reached, but it makes the lambda a coroutine. Without it the exception
                    // would leave the plain call itself instead of the co_await on its result.
                    co_return;
                  },
                  1);
  r.register_hook(HookEvent::STARTUP, "first", recorder(seen, "first"), 0);
  r.register_hook(HookEvent::STARTUP, "late-too", recorder(seen, "late-too"), 5);
  // Registered for another event; its absence from `seen` shows that emit picks handlers by the
  // payload's event.
  r.register_hook(HookEvent::SHUTDOWN, "other", recorder(seen, "other"));

  LogCapture logs;
  run_io(r.emit(HookPayload(HookEvent::STARTUP)));
  // Equal priorities keep their registration order; the failure does not stop the others.
  EXPECT_THAT(seen, ElementsAre("first", "late", "late-too"));
  EXPECT_TRUE(logs.contains("error: Hook 'bad' failed on startup: boom"));
}

TEST_F(HooksTest, EmitBackgroundReturnsAtOnceAndRunsOnTheLoop) {
  auto& r = get_hook_registry();
  std::vector<std::string> seen;
  std::string agent_name;
  r.register_hook(HookEvent::SESSION_NEW, "h",
                  [&](const HookPayload& p) -> net::awaitable<void> {
                    // Set before `seen` grows, because a non-empty `seen` is what ends the wait
                    // below.
                    agent_name = std::string(p.data.at("agent_name").as_string());
                    seen.push_back("ran");
                    co_return;
                  });
  r.emit_background(HookPayload(HookEvent::SESSION_NEW, {{"agent_name", "Zarel"}}));
  // Has to be checked before run_io_until turns the loop, since the handler gets its chance to run
  // there.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(test_support::run_io_until([&] { return !seen.empty(); }));
  EXPECT_THAT(seen, ElementsAre("ran"));
  EXPECT_EQ(agent_name, "Zarel");
}

TEST_F(HooksTest, CancelledEmitStopsWithoutBlamingTheRemainingHooks) {
  auto& r = get_hook_registry();
  std::vector<std::string> seen;
  r.register_hook(HookEvent::SHUTDOWN, "slow", [&](const HookPayload&) -> net::awaitable<void> {
    seen.push_back("slow");
    // Gives the cancellation a suspended operation to interrupt; the test does not wait out the 30
    // seconds.
    co_await net::sleep_for(std::chrono::seconds(30));
  });
  r.register_hook(HookEvent::SHUTDOWN, "next", recorder(seen, "next"), 1);

  LogCapture logs;
  asio::cancellation_signal cancel;
  bool ended = false;
  // The slot bound to the completion handler is how co_spawn receives the signal. The handler
  // ignores its exception_ptr, so `ended` means only that emit finished, by return or by
  // exception.
  asio::co_spawn(net::io(), r.emit(HookPayload(HookEvent::SHUTDOWN)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  // Waits until "slow" has started, so that the signal arrives in the middle of a hook and not
  // before the first one.
  ASSERT_TRUE(test_support::run_io_until([&] { return !seen.empty(); }));
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(test_support::run_io_until([&] { return ended; }));
  EXPECT_THAT(seen, ElementsAre("slow"));
  EXPECT_FALSE(logs.contains("failed on shutdown"));
}

TEST_F(HooksTest, BuiltinHooksAreListedInRunOrder) {
  LogCapture logs;
  register_builtin_hooks();
  // Compared as exact text, so key order counts too. Hooks are grouped by event, and inside
  // chat:done they ascend by priority: 50, 60, 100.
  EXPECT_EQ(boost::json::serialize(get_hook_registry().list_hooks()),
            R"([{"event":"chat:start","name":"builtin:audit_log:chat_start","priority":100},)"
            R"({"event":"chat:done","name":"builtin:memory_extraction","priority":50},)"
            R"({"event":"chat:done","name":"builtin:auto_learn","priority":60},)"
            R"({"event":"chat:done","name":"builtin:audit_log:chat_done","priority":100},)"
            R"({"event":"tool:after","name":"builtin:audit_log:tool_after","priority":100},)"
            R"({"event":"startup","name":"builtin:startup_log","priority":0}])");
  EXPECT_TRUE(logs.contains("info: Built-in hooks registered"));

  run_io(get_hook_registry().emit(HookPayload(HookEvent::STARTUP)));
  EXPECT_TRUE(logs.contains("info: Hook: startup complete at "));

  get_hook_registry().unregister("builtin:audit_log:chat_done");
  // Six hooks were listed above; removing one by name leaves five.
  EXPECT_EQ(get_hook_registry().list_hooks().size(), 5u);
}

TEST_F(HooksTest, TheAuditLogKeepsOneLinePerEventWithoutTheMessages) {
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data");
  register_builtin_hooks();
  auto& r = get_hook_registry();
  run_io(r.emit(HookPayload(HookEvent::CHAT_START,
                            {{"sequence_id", "s1"}, {"model", "m"}, {"user_message", "caf\xC3\xA9"}})));
  // `messages` and `full_response` are in the payload, yet the line expected below ends its data
  // after `chunks`.
  run_io(r.emit(HookPayload(HookEvent::CHAT_DONE,
                            {{"sequence_id", "s1"}, {"chunks", 3}, {"messages", boost::json::array{1, 2}},
                             {"full_response", "x"}})));
  // No built-in hook listens to this event, so three emits are expected to leave two lines.
  run_io(r.emit(HookPayload(HookEvent::TOOL_BEFORE, {{"tool_name", "read_file"}})));
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::directory_iterator(audit_dir())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::MatchesRegex("audit-[0-9]{4}-[0-9]{2}-[0-9]{2}\\.jsonl"));
    std::istringstream in(test_support::read_file(e.path()));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 2u);
  // The audit line has a space after each colon and comma, unlike the compact boost::json text of
  // the hook listing.
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"event": "chat:start", "timestamp": ")"));
  // Non-ASCII characters are kept as they are.
  EXPECT_THAT(lines[0], ::testing::EndsWith("+00:00\", \"data\": {\"sequence_id\": \"s1\", \"model\": "
                                            "\"m\", \"user_message\": \"caf\xC3\xA9\"}}"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("data": {"sequence_id": "s1", "chunks": 3}})"));
}

// A conversation that struggled: two failed commands, then a long enough answer.
boost::json::array struggling(std::size_t extra_user_messages = 0) {
  boost::json::array m;
  // Padding goes in front, so the failures and the final answer stay last: struggling() has 6
  // messages, struggling(1) has 7.
  for (std::size_t i = 0; i < extra_user_messages; ++i) m.push_back({{"role", "user"}, {"content", "ok"}});
  m.push_back({{"role", "user"}, {"content", "build it"}});
  m.push_back({{"role", "assistant"}, {"content", "Output: [exit code: 1]"}});
  m.push_back({{"role", "user"}, {"content", "again"}});
  m.push_back({{"role", "assistant"}, {"content", "Output: [exit code: 2]"}});
  m.push_back({{"role", "user"}, {"content", "and?"}});
  m.push_back({{"role", "assistant"}, {"content", std::string(51, 'y')}});
  return m;
}

TEST_F(HooksTest, AutoLearnExtractsOnceFromAStrugglingConversation) {
  // The debounce state outlives a single call, so an earlier extraction could otherwise suppress
  // the one expected here.
  reset_auto_learn_state();
  auto& services = builtin_hook_services();
  // `services` is a reference to the shared object, so this copy is needed to put the real
  // functions back once the fakes, which capture locals, are done.
  const auto saved = services;
  int asked = 0;
  std::vector<boost::json::object> saved_skills, sent;
  services.complete = [&](std::string) -> net::awaitable<std::string> {
    ++asked;
    // The answer comes inside a Markdown code fence, so the extraction must get past it to reach
    // the JSON.
    co_return "```json\n{\"skill_id\":\"fix-build\",\"title\":\"Fix build\",\"problem\":\"p\","
              "\"solution\":\"s\",\"tags\":[\"b\",\"a\"],\"category\":\"dev\"}\n```";
  };
  services.save_skill = [&](boost::json::object s) -> net::awaitable<std::string> {
    saved_skills.push_back(s);
    co_return R"({"status": "saved"})";
  };
  services.broadcast = [&](const boost::json::object& e) { sent.push_back(e); };
  test_support::FakeWallClock wall;
  (void)wall;

  // Five messages: nothing.
  boost::json::array five = struggling();
  // Drops the first user message but keeps both failed commands, so the message count alone is
  // what prevents the extraction.
  five.erase(five.begin());
  run_io(auto_learn_hook(HookPayload(HookEvent::CHAT_DONE, {{"messages", five}})));
  EXPECT_EQ(asked, 0);
  // Six, with two failures: one extraction, saved and announced.
  run_io(auto_learn_hook(HookPayload(HookEvent::CHAT_DONE, {{"messages", struggling()}})));
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(saved_skills.size(), 1u);
  EXPECT_EQ(saved_skills[0].at("skill_id"), "fix-build");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("type"), "skill_learned");
  // A second one soon after is debounced.
  LogCapture logs;
  // Seven messages with two failures would qualify on their own; `asked` staying at 1 shows the
  // debounce stops the hook before the model is asked.
  run_io(auto_learn_hook(HookPayload(HookEvent::CHAT_DONE, {{"messages", struggling(1)}})));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(logs.contains("debug: Auto-learn: debounced (too recent)"));
  services = saved;
}

TEST(AutoLearn, HashesAndAnswers) {
  // Case, outer spaces and tag order do not change the hash, while the next check shows that the
  // tags themselves do.
  EXPECT_EQ(skill_hash(" Fix Build ", boost::json::array{"b", "A"}),
            skill_hash("fix build", boost::json::array{"a", "b"}));
  EXPECT_NE(skill_hash("fix build", boost::json::array{"a"}), skill_hash("fix build", boost::json::array{"b"}));
  EXPECT_EQ(skill_hash("t", boost::json::array{}).size(), 16u);
  // Two kinds of rejection: a skip or an empty title gives an empty result, whereas text that is
  // not JSON throws.
  EXPECT_FALSE(parse_skill_answer(R"({"skip": true})"));
  EXPECT_FALSE(parse_skill_answer(R"({"skill_id": "x", "title": ""})"));
  EXPECT_THROW(parse_skill_answer("not json"), std::exception);
}

}  // namespace
}  // namespace vexo
