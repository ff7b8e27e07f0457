// Background tasks: stopping gently then for good, within bounds; the failure helpers.
#include "net/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <sstream>
#include <stdexcept>

#include "net/runtime.h"
#include "testing/log_capture.h"
#include "testing/run_io.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using halvo::testing::run_io;
using Logs = halvo::testing::LogCapture;

awaitable<void> forever() { co_await sleep_for(1h); }

// Ends cleanly on the gentle request (it lets `total` cancellation through).
awaitable<void> polite(bool& cleaned_up) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
    cleaned_up = true;
  }
}

// Ignores the gentle request and even a first terminal one: it keeps running a while.
awaitable<void> stubborn() {
  try {
    co_await sleep_for(1h);
  } catch (...) {
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep_for(1h);
}

TEST(Task, StopIsGentleFirstThenForGoodAndBounded) {
  Logs logs;
  run_io([]() -> awaitable<void> {
    bool cleaned = false;
    Task p = Task::start("polite", polite(cleaned));
    EXPECT_TRUE(co_await p.stop(1h, 1h));  // ends at the gentle request, long before the grace
    EXPECT_TRUE(cleaned);
    EXPECT_FALSE(p.running());

    Task f = Task::start("forever", forever());
    EXPECT_TRUE(co_await f.stop(0ms, 1h));  // the terminal cancellation ends it
    EXPECT_FALSE(f.running());

    Task s = Task::start("stubborn", stubborn());
    EXPECT_FALSE(co_await s.stop(0ms, 5ms));  // still running after its bound
    EXPECT_TRUE(s.running());
    s.cancel();
    EXPECT_TRUE(co_await s.wait(1h));
  }());
  // A requested stop is not a failure.
  EXPECT_THAT(logs.text(), Not(HasSubstr("failed")));
}

TEST(Task, FailuresAreLoggedByTheTasksRule) {
  Logs logs;
  run_io([]() -> awaitable<void> {
    auto fail = []() -> awaitable<void> {
      co_await sleep_for(0ms);
      throw std::runtime_error("boom");
    };
    Task a = Task::start("alpha", fail());
    Task b = Task::start("beta", fail(), FailureLog::Ended);
    Task c = Task::start("gamma", fail(), FailureLog::Quiet);
    Task d = Task::start("delta", forever(), FailureLog::Ended);
    co_await a.wait(1h);
    co_await b.wait(1h);
    co_await c.wait(1h);
    d.cancel();
    co_await d.wait(1h);
    EXPECT_EQ(describe(c.error()), "boom");
    EXPECT_EQ(describe(c.error(), true), "runtime_error: boom");
  }());
  EXPECT_THAT(logs.text(), HasSubstr("error: Task alpha failed: runtime_error: boom"));
  EXPECT_THAT(logs.text(), HasSubstr("warning: beta ended: boom"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("gamma")));
  EXPECT_THAT(logs.text(), Not(HasSubstr("delta")));
}

TEST(TaskGroup, StopEndsEveryTaskWithinOneBound) {
  run_io([]() -> awaitable<void> {
    TaskGroup group;
    bool cleaned = false;
    group.start("a", forever());
    group.start("b", polite(cleaned));
    Task c = group.start("c", stubborn());
    Task& replaced = group.start("d", forever());
    Task first = replaced;
    group.start("d", forever());  // the earlier "d" is cancelled
    co_await first.wait(1h);
    EXPECT_FALSE(first.running());
    EXPECT_EQ(group.running(), (std::vector<std::string>{"a", "b", "c", "d"}));
    co_await group.stop(1ms, 5ms);
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(group.running(), (std::vector<std::string>{"c"}));
    group.cancel_all();
    co_await c.wait(1h);
    EXPECT_TRUE(group.running().empty());
  }());
}

TEST(WarnOnFailure, WarnsUnlessTheCallerWasCancelled) {
  Logs logs;
  run_io([]() -> awaitable<void> {
    auto fail = []() -> awaitable<void> {
      co_await sleep_for(0ms);
      throw std::runtime_error("no network");
    };
    EXPECT_FALSE(co_await warn_on_failure("Token refresh failed", fail()));
    EXPECT_TRUE(co_await warn_on_failure("never", sleep_for(0ms)));
    // Cancelled while the step runs: the failure goes to the caller, nothing is logged.
    Task t = Task::start("cancelled", [](auto fail) -> awaitable<void> {
      co_await warn_on_failure("Quiet step failed", fail());
    }([]() -> awaitable<void> { co_await sleep_for(1h); }), FailureLog::Quiet);
    co_await sleep_for(0ms);
    t.cancel();
    co_await t.wait(1h);
    EXPECT_NE(t.error(), nullptr);
  }());
  EXPECT_THAT(logs.text(), HasSubstr("warning: Token refresh failed: no network"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("Quiet step failed")));
}

}  // namespace
}  // namespace net
