// A sleep that a test can put in place of the loop's timer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace net {

// A part whose waits a test steps holds one in its timings, empty in the program; the test
// replaces it (with clock().now_steady) to move time itself.
using SleepFn =
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

// Sleeps `d` through `replacement` when it is set, else on the loop's timer (as sleep_for of
// runtime.h); cancellable in both cases.
boost::asio::awaitable<void> sleep_for(const SleepFn& replacement,
                                       std::chrono::steady_clock::duration d);

}  // namespace net
