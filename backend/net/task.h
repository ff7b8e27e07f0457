// Background tasks on the loop, and the helpers every task uses for its failures.
//
// A Task is a coroutine started on net::io() that its owner can stop: asked gently first (a
// `total` cancellation, which code that filters for it can answer by ending cleanly), waited
// for within a bound, then cancelled for good (`terminal`). A TaskGroup keeps a set of named
// tasks and stops them all the same way. Thread safety: the loop thread only.
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/cancellation_state.hpp>

#include "net/http.h"

namespace net {

// The exception's class name without namespaces ("SqliteError", "filesystem_error"); for a
// boost::wrapexcept<T>, T's.
std::string exception_type_name(const std::exception& e);

// "<message>" of a caught exception ("unknown error" for one that is not a std::exception);
// with `with_type`, "<type>: <message>".
std::string describe(const std::exception_ptr& e, bool with_type = false);

// Whether the coroutine owning `cs` has been asked to stop.
inline bool cancelled(const boost::asio::cancellation_state& cs) {
  return cs.cancelled() != boost::asio::cancellation_type::none;
}

// Awaits `op`. A failure is logged as the warning "<what>: <message>" and false returned;
// when the caller was cancelled meanwhile, the failure is rethrown instead.
awaitable<bool> warn_on_failure(std::string what, awaitable<void> op);

// How a task's failure (other than one after a requested stop) is logged.
enum class FailureLog {
  TaskFailed,  // error "Task <name> failed: <type>: <message>"
  Ended,       // warning "<name> ended: <message>" (a cancellation is not logged)
  Quiet,       // kept for error() only
};

class Task {
 public:
  Task() = default;
  static Task start(std::string name, awaitable<void> body,
                    FailureLog log = FailureLog::TaskFailed);

  bool running() const;
  // Cancels for good, at once.
  void cancel();
  // The gentle request: a `total` cancellation (the default filter of a coroutine ignores it;
  // code that takes it ends cleanly).
  void ask_to_stop();
  // Waits until the task has ended or `limit` has passed; true when it has ended.
  awaitable<bool> wait(std::chrono::milliseconds limit);
  // Asks the task to stop, waits up to `grace`, then cancels it for good and waits up to
  // `bound` more. True when it has ended.
  awaitable<bool> stop(std::chrono::milliseconds grace,
                       std::chrono::milliseconds bound = std::chrono::seconds(2));
  // What the task ended with (nullptr while it runs or when it ended well).
  std::exception_ptr error() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Named tasks that are stopped together. Starting a name again replaces (cancels) its task.
class TaskGroup {
 public:
  Task& start(const std::string& name, awaitable<void> body,
              FailureLog log = FailureLog::TaskFailed);
  // The names of the tasks still running, in name order.
  std::vector<std::string> running() const;
  void cancel_all();
  // Asks every task to stop, waits up to `grace` for all, cancels what is left for good and
  // waits up to `bound` more.
  awaitable<void> stop(std::chrono::milliseconds grace, std::chrono::milliseconds bound);

 private:
  std::map<std::string, Task> tasks_;
};

}  // namespace net
