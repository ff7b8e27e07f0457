/*
 * Drives small coroutines on one io_context to check the lock's order, hand-over, cancellation and
 * release by guard. Tasks are spawned in the order in which they should reach lock(), and io.run()
 * runs them on the test's thread until no work is left. Checks placed after it therefore see the
 * final state, while those inside a task look at a moment between two suspensions.
 */
#include "vexo/utils/async_mutex.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::utils {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ::testing::ElementsAre;

// Lets every other ready task run once.
asio::awaitable<void> yield_once() {
  // Posting puts the resumption behind the handlers that are already queued, which is what lets
  // them go first.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Rethrowing in the completion handler lets a task's exception escape from io.run() and fail the
// test; asio::detached would drop it.
void spawn(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(AsyncMutex, SerialisesHoldersInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<std::string> log;
  // `name` is taken by value, so the coroutine frame owns a copy that lasts across its
  // suspensions.
  auto worker = [&](std::string name) -> asio::awaitable<void> {
    co_await m.lock();
    log.push_back(name + " in");
    // While "a" is suspended here, "b" and "c" reach lock() and queue. Without exclusion their
    // entries would land between "a in" and "a out".
    co_await yield_once();
    co_await yield_once();
    log.push_back(name + " out");
    m.unlock();
  };
  for (const char* name : {"a", "b", "c"}) spawn(io, worker(name));
  io.run();
  EXPECT_THAT(log, ElementsAre("a in", "a out", "b in", "b out", "c in", "c out"));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, StaysHeldWhileHandedToTheNextWaiter) {
  asio::io_context io;
  AsyncMutex m;
  bool second_in = false;
  // The lambda is a named local because its coroutine reaches the captures through the closure
  // object, which must live until io.run() returns.
  auto task1 = [&]() -> asio::awaitable<void> {
    co_await m.lock();
    co_await yield_once();  // the second task queues meanwhile
    EXPECT_EQ(m.waiting(), 1u);
    m.unlock();
    EXPECT_TRUE(m.is_locked());  // handed over, not free for a newcomer
    // unlock() only cancels the waiter's timer; the second task cannot resume before this one
    // suspends or ends.
    EXPECT_FALSE(second_in);
  };
  spawn(io, task1());
  auto task2 = [&]() -> asio::awaitable<void> {
    co_await m.lock();
    second_in = true;
    m.unlock();
  };
  spawn(io, task2());
  io.run();
  EXPECT_TRUE(second_in);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex m;
  bool timed_out = false;
  bool third_in = false;
  auto task3 = [&]() -> asio::awaitable<void> {
    co_await m.lock();
    // Hold until the waiter below gave up.
    while (!timed_out) co_await yield_once();
    m.unlock();
  };
  spawn(io, task3());
  auto task4 = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The operator cancels whichever side loses and waits for both to finish. Index 1 means that
    // the timer won, and by then the cancelled lock() has left the queue.
    auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
    // Setting this lets the holder release the lock, so the waiter cannot be granted it before its
    // timeout.
    timed_out = r.index() == 1;
    EXPECT_EQ(m.waiting(), 1u);  // only the third task still waits
  };
  spawn(io, task4());
  auto task5 = [&]() -> asio::awaitable<void> {
    co_await m.lock();
    third_in = true;
    m.unlock();
  };
  spawn(io, task5());
  io.run();
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(third_in);
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.waiting(), 0u);
}

TEST(AsyncMutex, LockHandedToACancelledWaiterMovesOn) {
  asio::io_context io;
  AsyncMutex m;
  bool third_in = false;
  asio::cancellation_signal stop;
  auto task6 = [&]() -> asio::awaitable<void> {
    co_await m.lock();
    // These two turns give both other tasks time to queue, so there is a second waiter to pass the
    // lock to.
    co_await yield_once();
    co_await yield_once();
    // Hand the lock to the second task and cancel that task before it resumes.
    m.unlock();
    // The waiter is already granted but has not run since. On resuming, lock() finds both the
    // grant and the cancellation, throws, and its cleanup calls unlock(), which hands the lock to
    // the third task.
    stop.emit(asio::cancellation_type::terminal);
  };
  spawn(io, task6());
  bool second_aborted = false;
  // Spawned directly rather than through spawn(), because the cancellation slot has to be bound to
  // the completion handler.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await m.lock();
        ADD_FAILURE() << "cancelled waiter took the lock";
        m.unlock();
      },
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          second_aborted = err.code() == asio::error::operation_aborted;
        }
      }));
  auto task7 = [&]() -> asio::awaitable<void> {
    co_await m.lock();
    third_in = true;
    m.unlock();
  };
  spawn(io, task7());
  io.run();
  EXPECT_TRUE(second_aborted);
  // Had the aborted waiter kept the lock, the third task would never have been woken and this
  // would be false.
  EXPECT_TRUE(third_in);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardReleasesOnException) {
  asio::io_context io;
  AsyncMutex m;
  bool caught = false;
  auto task8 = [&]() -> asio::awaitable<void> {
    try {
      // The guard lives inside the try block, so unwinding destroys it and releases the lock
      // before the handler runs.
      auto guard = co_await scoped_lock(m);
      EXPECT_TRUE(m.is_locked());
      throw std::runtime_error("run failed");
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_FALSE(m.is_locked());
  };
  spawn(io, task8());
  io.run();
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace vexo::utils
