// Test support of the backend: running coroutines on the backend's one event loop from a test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "net/http.h"
#include "net/runtime.h"

namespace halvo::testing {

// Runs `task` on net::io() until it ends and returns its result (rethrows its failure). Other
// tasks on the loop run meanwhile and stay pending afterwards. One loop serves the whole test
// process, so pooled connections never outlive theirs.
template <class T>
T run_io(net::awaitable<T> task) {
  auto& io = net::io();
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0 &&
        result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throw std::runtime_error("the event loop stopped before the task ended");
    }
  }
  return result.get();
}

// Lets the loop run its ready work for `d` of real time (short: a few milliseconds).
inline void run_io_for(std::chrono::milliseconds d) {
  run_io([](std::chrono::milliseconds d) -> net::awaitable<void> { co_await net::sleep_for(d); }(d));
}

// Runs the loop until `done()` holds (checked after every short turn), at most `limit`; true
// when it came to hold. Waits on what a test expects instead of a fixed time.
inline bool run_io_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    run_io_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Inside a coroutine on the loop: waits (checking every 5 ms) until `done()` holds, at most
// `limit`; true when it came to hold.
inline net::awaitable<bool> eventually(std::function<bool()> done,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await net::sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace halvo::testing
