// The approval and question managers: answers, refusals without a window, time-outs, stops and
// early answers.
#include "vexo/agent/approval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>

#include "vexo/agent/test_support.h"

namespace vexo {
namespace {

namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;
using test_support::LogCapture;
using test_support::run_io;
using namespace std::chrono_literals;

// Runs `waiter` and, once it waits, `answer` from another task.
template <class T>
T answered_by(net::awaitable<T> waiter, std::function<void()> answer) {
  // The coroutine reads `answer` through the closure, so `answering` has to outlive it. It does,
  // as a local of answered_by, which returns only after run_io.
  auto answering = [answer]() -> net::awaitable<void> {
    // The pause lets the waiter register its request and suspend first. An answer given before
    // that would find no approval record.
    co_await net::sleep_for(1ms);
    answer();
  };
  // The lambda captures nothing and takes both awaitables by value, so they live in its own
  // coroutine frame.
  auto both = [](net::awaitable<T> w, net::awaitable<void> a) -> net::awaitable<T> {
    co_return co_await (std::move(w) && std::move(a));  // the void operand adds nothing
  };
  // `&&` ends when both operands have ended, and an exception in one cancels the other. The checks
  // made inside `answer` have therefore run by the time the result is returned.
  return run_io(both(std::move(waiter), answering()));
}

// The manager is wired to two members: each broadcast is appended to sent_, and windows_ decides
// whether a window seems to be open. A test flips windows_ between requests, since the check reads
// it at call time.
class ApprovalTest : public ::testing::Test {
 protected:
  ApprovalTest() {
    m_.set_broadcast_callback([this](const json::object& e) { sent_.push_back(e); });
    m_.set_window_check([this] { return windows_; });
    // Far longer than the 1 ms that answered_by waits, yet short enough for a test that lets a
    // request expire.
    m_.timeout = 50ms;
  }
  TerminalApprovalManager m_;
  std::vector<json::object> sent_;
  bool windows_ = true;
};

// Both verdicts use the same id in turn, so the second round also relies on the first one's record
// having been removed.
TEST_F(ApprovalTest, WindowAnswersAndTheRecordIsGone) {
  for (bool approve : {true, false}) {
    sent_.clear();
    auto answer = answered_by(
        m_.request_approval("rm -rf build", json::object{{"command", "rm -rf build"}}, "seq-1",
                            "abcd1234"),
        [&] { EXPECT_TRUE(approve ? m_.approve("abcd1234") : m_.reject("abcd1234")); });
    EXPECT_EQ(answer.approved, approve);
    EXPECT_EQ(answer.message, approve ? kApprovedByUser : kRejectedByUser);
    ASSERT_EQ(sent_.size(), 1u);
    // Objects compare by keys and values whatever their order, so the event's field order is not
    // fixed here.
    EXPECT_EQ(json::value(sent_[0]),
              json::parse(R"({"type":"terminal_approval_request","approval_id":"abcd1234",
                 "command":"rm -rf build","args":{"command":"rm -rf build"},"sequence_id":"seq-1"})"));
    EXPECT_EQ(m_.pending_count(), 0u);
  }
}

// Two ways to end without an answer. Without a window the request is refused before anything is
// broadcast or recorded; with one it is broadcast, then expires after the fixture's 50 ms.
TEST_F(ApprovalTest, NoWindowRefusesAtOnceAndALateAnswerFindsNothing) {
  windows_ = false;
  auto refused = run_io(m_.request_approval("ls", {}, std::nullopt));
  EXPECT_FALSE(refused.approved);
  EXPECT_EQ(refused.message, kNoUiForCommand);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(m_.pending_count(), 0u);

  windows_ = true;
  auto timed_out = run_io(m_.request_approval("ls", {}, std::nullopt, "late0001"));
  EXPECT_EQ(timed_out.message, kApprovalTimeout);
  ASSERT_EQ(sent_.size(), 1u);
  // A request without a sequence id still carries the key, with a JSON null as its value.
  EXPECT_TRUE(sent_[0].at("sequence_id").is_null());
  LogCapture logs;
  // The time-out removed the record, so the late answer returns false and leaves a warning instead
  // of changing a finished result.
  EXPECT_FALSE(m_.approve("late0001"));
  EXPECT_TRUE(logs.contains("warning: Approval not found: late0001"));
}

TEST_F(ApprovalTest, AStopEndsTheWaitAsARejection) {
  // Long enough that only the stop can end this wait; with 50 ms a time-out could be mistaken for
  // it.
  m_.timeout = 10s;
  StopFlag stop;
  // The flag is passed by pointer and set while the request waits, so it must live until
  // answered_by returns.
  auto answer =
      answered_by(m_.request_approval("ls", {}, "s", "stop0001", &stop), [&] { stop.set(); });
  EXPECT_FALSE(answer.approved);
  // A stop gives the same message as a user's refusal, so callers cannot tell the two apart by the
  // result.
  EXPECT_EQ(answer.message, kRejectedByUser);
  EXPECT_FALSE(m_.approve("stop0001"));
}

// The same life cycle for plans, where the caller names the plan and the event carries no command,
// args or sequence id.
TEST(PlanApproval, AnswersTimeoutAndNoWindow) {
  PlanApprovalManager m;
  std::vector<json::object> sent;
  bool windows = false;
  m.set_broadcast_callback([&](const json::object& e) { sent.push_back(e); });
  m.set_window_check([&] { return windows; });
  m.timeout = 30ms;
  EXPECT_EQ(run_io(m.request_approval("p1")).message, kNoUiForPlan);
  windows = true;
  auto ok = answered_by(m.request_approval("p2"), [&] { EXPECT_TRUE(m.approve("p2")); });
  EXPECT_TRUE(ok.approved);
  EXPECT_EQ(ok.message, kPlanApproved);
  // The first event belongs to p2: p1 was refused while no window was open and was not broadcast.
  EXPECT_EQ(json::value(sent.at(0)), json::parse(R"({"type":"plan_approval_request","approval_id":"p2"})"));
  EXPECT_EQ(answered_by(m.request_approval("p3"), [&] { m.reject("p3"); }).message, kPlanRejected);
  EXPECT_EQ(run_io(m.request_approval("p4")).message, kPlanTimeout);
  LogCapture logs;
  EXPECT_FALSE(m.reject("p4"));
  EXPECT_TRUE(logs.contains("warning: Plan approval not found: p4"));
}

// Each request id is used for one case, so that a leftover from one cannot decide another. The
// closing count shows that every path, answered, cancelled, expired or never registered, leaves
// nothing pending.
TEST(UserInput, AnswersCancelsTimeoutsAndEarlyAnswers) {
  UserInputManager m;
  m.timeout = 30ms;
  // Submitted while waiting.
  m.register_form(json::array{json::object{{"id", "q"}}}, "s", "r1");
  auto a = answered_by(m.wait_for_input("r1"), [&] { EXPECT_TRUE(m.submit("r1", "{\"q\":\"yes\"}")); });
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.text, "{\"q\":\"yes\"}");
  // Cancelled.
  m.register_form({}, "s", "r2");
  auto c = answered_by(m.wait_for_input("r2"), [&] { EXPECT_TRUE(m.cancel("r2")); });
  EXPECT_FALSE(c.answered);
  EXPECT_EQ(c.text, kInputCancelled);
  // Time-out, then a cancel finds nothing.
  m.register_form({}, "s", "r3");
  // Nobody answers r3, so the 30 ms run out, and the text of the result tells a time-out from a
  // cancel.
  EXPECT_EQ(run_io(m.wait_for_input("r3")).text, kInputTimeout);
  EXPECT_FALSE(m.cancel("r3"));
  // An answer before the form registers completes it at once; one after registration too.
  EXPECT_TRUE(m.submit("r4", "early"));
  m.register_form({}, "s", "r4");
  EXPECT_EQ(run_io(m.wait_for_input("r4")).text, "early");
  m.register_form({}, "s", "r5");
  m.submit("r5", "before the wait");
  EXPECT_EQ(run_io(m.wait_for_input("r5")).text, "before the wait");
  // Waited for without a form: the early answer, else not found.
  m.submit("r6", "stray");
  // With no form registered, the stored answer is handed to the waiter directly. r7 has neither a
  // form nor an answer, so its wait ends at once with an error text.
  EXPECT_EQ(run_io(m.wait_for_input("r6")).text, "stray");
  EXPECT_EQ(run_io(m.wait_for_input("r7")).text, "No pending request found for r7");
  EXPECT_EQ(m.pending_count(), 0u);
}

TEST(UserInput, AStopCancelsAndEarlyAnswersAreBounded) {
  UserInputManager m;
  m.timeout = 10s;
  StopFlag stop;
  m.register_form({}, "s", "r1");
  auto c = answered_by(m.wait_for_input("r1", &stop), [&] { stop.set(); });
  EXPECT_EQ(c.text, kInputCancelled);
  // None of these ids has a form, so each answer is stored as an early one. 250 of them exceed the
  // limit, and the oldest are dropped: stray-249 can still be fetched while stray-0 is unknown.
  for (int i = 0; i < 250; ++i) m.submit("stray-" + std::to_string(i), "x");
  EXPECT_EQ(m.early_answer_count(), UserInputManager::kMaxEarlyAnswers);
  // The newest are kept.
  EXPECT_EQ(run_io(m.wait_for_input("stray-249")).text, "x");
  EXPECT_EQ(run_io(m.wait_for_input("stray-0")).text, "No pending request found for stray-0");
}

TEST(ApprovalIds, EightLowercaseHexDigits) {
  for (int i = 0; i < 20; ++i) {
    // The expression has to match the whole string, so a ninth digit or an upper-case letter fails
    // as well. Several ids are drawn because one could fit by chance.
    EXPECT_THAT(new_approval_id(), ::testing::MatchesRegex("[0-9a-f]{8}"));
  }
}

}  // namespace
}  // namespace vexo
