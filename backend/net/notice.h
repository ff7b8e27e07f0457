// A wake-up on the loop for coroutines that wait on a condition of the loop's own state: a
// waiter tests its condition, then waits; `fire` wakes every waiter at once (one that comes
// later waits for the next `fire`).
// Thread: the thread of the loop of its executor.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace net {

class Notice {
 public:
  explicit Notice(const boost::asio::any_io_executor& ex);
  ~Notice();
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // Until the next fire. Cancellable through the awaiting coroutine's cancellation slot (it
  // then throws operation_aborted).
  boost::asio::awaitable<void> wait();
  void fire();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Until cancelled.
boost::asio::awaitable<void> wait_forever();

}  // namespace net
