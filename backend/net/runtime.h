// The one event loop, the pool for blocking work, background tasks and the replaceable clock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

namespace net {

namespace asio = boost::asio;

// The backend's one io_context (created on first use).
// Thread: any thread may post to it; only the main thread runs it.
asio::io_context& io();
// A small pool for blocking work (file walks, zip, subprocess waits).
// Thread: any thread hands work to it (offload); its threads run only that blocking work.
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes on the caller's executor with its result (or its
// exception). Blocking work cannot be interrupted, so the caller's cancellation is not passed
// on: a caller cancelled meanwhile (a deadline, a shutdown) resumes once `f` has returned.
// Passing it on would make the pool-side frame throw outside its handler and end the process.
template <class F>
auto offload(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blocking_pool(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Starts a background task on the loop. A task that ends with an exception is logged as
// "Task <name> failed: <what>" at error level, never silently lost.
void spawn(std::string name, asio::awaitable<void> task);

// Wall-clock and monotonic time, replaceable by tests.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now_system;
  std::function<std::chrono::steady_clock::time_point()> now_steady;
};
// Thread: replaced by tests before the loop runs; read on the loop thread.
Clock& clock();
inline std::chrono::system_clock::time_point system_now() { return clock().now_system(); }
inline std::chrono::steady_clock::time_point steady_now() { return clock().now_steady(); }

// Sleeps on the loop; cancellable through the awaiting coroutine's cancellation slot.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace net
