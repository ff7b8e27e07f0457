// A background task on the event loop that its owner can stop: first a grace period in which
// the task may end by itself, then cancellation (terminal) and a bounded wait for its end.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http.h"

namespace vexo::senses {

class LoopTask {
 public:
  // Starts `body` on the backend's loop. An exception other than cancellation is logged as a
  // warning "<name> ended: <what>".
  static std::shared_ptr<LoopTask> spawn(std::string name, net::awaitable<void> body);

  bool done() const { return done_; }
  // Waits up to `grace` for the task to end, then cancels it and waits up to `bound` more.
  net::awaitable<void> stop(std::chrono::milliseconds grace,
                            std::chrono::milliseconds bound = std::chrono::seconds(2));

  explicit LoopTask(boost::asio::any_io_executor ex);

 private:
  boost::asio::cancellation_signal cancel_;
  boost::asio::steady_timer done_timer_;  // cancelled when the task ends
  bool done_ = false;
};

}  // namespace vexo::senses
