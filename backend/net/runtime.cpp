/*
 * Holds the process-wide loop, blocking pool and clock as function-local statics, and starts
 * coroutines on that loop or suspends them on a timer.
 */
#include "net/runtime.h"
#include "net/sleep.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

namespace net {

asio::io_context& io() {
  static asio::io_context ctx{1};
  return ctx;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool{4};
  return pool;
}

void spawn(std::string name, asio::awaitable<void> task) {
  asio::co_spawn(io(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::error("Task {} failed: {}", name, ex.what());
    } catch (...) {
      spdlog::error("Task {} failed: unknown exception", name);
    }
  });
}

Clock& clock() {
  // Returned by reference, so a function replaced here is what later system_now and steady_now
  // calls use.
  static Clock c{[] { return std::chrono::system_clock::now(); },
                 [] { return std::chrono::steady_clock::now(); }};
  return c;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // Bound to the awaiting coroutine's executor, which need not be io().
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  // Cancellation makes this wait throw operation_aborted into the caller.
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(const SleepFn& replacement, std::chrono::steady_clock::duration d) {
  // An empty function selects the real timer.
  if (replacement) {
    co_await replacement(d);
  } else {
    co_await sleep_for(d);
  }
}

}  // namespace net
