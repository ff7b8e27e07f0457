// Test support of the backend: monotonic time that moves only when the test moves it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "net/runtime.h"
#include "net/sleep.h"
#include "testing/run_io.h"

namespace halvo::testing {

// Replaces net::clock().now_steady and one part's sleep (the net::SleepFn of its timings)
// while it lives. A sleeper wakes when an advance reaches its deadline; cancelling its task
// ends it as a real sleep ends.
class SteppedTime {
 public:
  using steady = std::chrono::steady_clock;

  explicit SteppedTime(net::SleepFn& sleep)
      : sleep_(sleep), saved_now_(net::clock().now_steady), saved_sleep_(sleep) {
    net::clock().now_steady = [s = state_] { return s->now; };
    sleep_ = [s = state_](steady::duration d) { return stepped_sleep(s, d); };
  }
  ~SteppedTime() {
    net::clock().now_steady = saved_now_;
    sleep_ = saved_sleep_;
  }
  SteppedTime(const SteppedTime&) = delete;
  SteppedTime& operator=(const SteppedTime&) = delete;

  // Moves time on by `d`, waking (in deadline order) every sleeper whose deadline it reaches.
  void advance(steady::duration d) {
    state_->now += d;
    auto due = state_->sleepers;
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    for (const auto& z : due) {
      if (z->deadline > state_->now) break;
      z->woken = true;
      z->timer.cancel();
    }
  }
  // What is left of each pending sleep, shortest first.
  std::vector<steady::duration> pending() const {
    std::vector<steady::duration> out;
    for (const auto& z : state_->sleepers)
      if (!z->woken) out.push_back(z->deadline - state_->now);
    std::sort(out.begin(), out.end());
    return out;
  }
  // How many sleeps have begun so far, and how long each was to last, in order.
  std::size_t sleeps() const { return state_->begun.size(); }
  const std::vector<steady::duration>& begun() const { return state_->begun; }
  std::function<bool()> hold;

  // Runs `task` on the loop to its end; whenever it (or anything else sleeping through this
  // time) waits, time moves on to the first deadline, once `hold` (when set) allows it: a test
  // whose task waits on another process holds time until that process has done its part.
  template <class T>
  T run(net::awaitable<T> task) {
    auto result = boost::asio::co_spawn(net::io(), std::move(task), boost::asio::use_future);
    const auto ready = [&] {
      return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    while (!ready()) {
      if (!run_io_until([&] { return ready() || (!pending().empty() && (!hold || hold())); }))
        throw std::runtime_error("the task neither ended nor slept");
      if (!ready()) advance(pending().front());
    }
    return result.get();
  }

 private:
  struct Sleeper {
    steady::time_point deadline;
    boost::asio::steady_timer timer;
    bool woken = false;
  };
  struct State {
    steady::time_point now = steady::now();
    std::vector<std::shared_ptr<Sleeper>> sleepers;
    std::vector<steady::duration> begun;
  };

  static net::awaitable<void> stepped_sleep(std::shared_ptr<State> s, steady::duration d) {
    s->begun.push_back(d);
    if (d <= steady::duration::zero()) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto z = std::make_shared<Sleeper>(
        Sleeper{s->now + d, boost::asio::steady_timer(executor, steady::time_point::max())});
    s->sleepers.push_back(z);
    boost::system::error_code ec;
    co_await z->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::erase(s->sleepers, z);
    if (!z->woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  net::SleepFn& sleep_;
  std::function<steady::time_point()> saved_now_;
  net::SleepFn saved_sleep_;
};

}  // namespace halvo::testing
