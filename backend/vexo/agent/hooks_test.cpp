#include "vexo/agent/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/serialize.hpp>

#include "vexo/agent/test_support.h"

namespace vexo {
namespace {

namespace asio = boost::asio;
using test_support::LogCapture;
using test_support::run_io;
using ::testing::ElementsAre;

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override { get_hook_registry().clear(); }
  void TearDown() override { get_hook_registry().clear(); }
};

HookHandler recorder(std::vector<std::string>& seen, std::string label) {
  return [&seen, label](const HookPayload&) -> net::awaitable<void> {
    seen.push_back(label);
    co_return;
  };
}

TEST_F(HooksTest, EmitRunsHooksByPriorityAndSurvivesAFailingOne) {
  auto& r = get_hook_registry();
  std::vector<std::string> seen;
  r.register_hook(HookEvent::STARTUP, "late", recorder(seen, "late"), 5);
  r.register_hook(HookEvent::STARTUP, "bad",
                  [](const HookPayload&) -> net::awaitable<void> {
                    throw std::runtime_error("boom");
                    co_return;
                  },
                  1);
  r.register_hook(HookEvent::STARTUP, "first", recorder(seen, "first"), 0);
  r.register_hook(HookEvent::STARTUP, "late-too", recorder(seen, "late-too"), 5);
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
                    agent_name = std::string(p.data.at("agent_name").as_string());
                    seen.push_back("ran");
                    co_return;
                  });
  r.emit_background(HookPayload(HookEvent::SESSION_NEW, {{"agent_name", "Zarel"}}));
  EXPECT_TRUE(seen.empty());
  test_support::run_io_for(std::chrono::milliseconds(5));
  EXPECT_THAT(seen, ElementsAre("ran"));
  EXPECT_EQ(agent_name, "Zarel");
}

TEST_F(HooksTest, CancelledEmitStopsWithoutBlamingTheRemainingHooks) {
  auto& r = get_hook_registry();
  std::vector<std::string> seen;
  r.register_hook(HookEvent::SHUTDOWN, "slow", [&](const HookPayload&) -> net::awaitable<void> {
    seen.push_back("slow");
    co_await net::sleep_for(std::chrono::seconds(30));
  });
  r.register_hook(HookEvent::SHUTDOWN, "next", recorder(seen, "next"), 1);

  LogCapture logs;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(net::io(), r.emit(HookPayload(HookEvent::SHUTDOWN)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  test_support::run_io_for(std::chrono::milliseconds(5));
  cancel.emit(asio::cancellation_type::terminal);
  test_support::run_io_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended);
  EXPECT_THAT(seen, ElementsAre("slow"));
  EXPECT_FALSE(logs.contains("failed on shutdown"));
}

TEST_F(HooksTest, BuiltinHooksAreListedInRunOrder) {
  LogCapture logs;
  register_builtin_hooks();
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
  EXPECT_EQ(get_hook_registry().list_hooks().size(), 5u);
}

}  // namespace
}  // namespace vexo
