// Shared by the benchmarks that run the backend's parts in process on the one event loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/runtime.h"

namespace bench {

// Runs `task` on the loop until the loop has no work left, and answers its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(net::io(), std::move(task), boost::asio::use_future);
  net::io().restart();
  net::io().run();
  return fut.get();
}

// The `p` quantile (0 to 1) of `v`, the nearest rank below.
inline double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace bench
