/*
 * Runs coroutines on the loop as tasks that can be watched, awaited and stopped, and turns their
 * exceptions into log text. Task::start spawns the body with a State that the Task's copies share
 * with the completion handler; the handler records the result there and cancels done_timer, on
 * which wait() sleeps. stop() goes from a total cancellation to a terminal one with a bounded wait
 * after each, and TaskGroup does the same for its named tasks under shared deadlines.
 */
#include "net/task.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"

namespace net {

using namespace boost::asio::experimental::awaitable_operators;

std::string exception_type_name(const std::exception& e) {
  int status = 0;
  const char* raw = typeid(e).name();
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : raw;
  // boost::wrapexcept<boost::system::system_error> names the wrapped type.
  if (const auto lt = name.find('<'); lt != std::string::npos) {
    const std::string outer = name.substr(0, lt);
    if (outer.ends_with("wrapexcept") && name.ends_with(">")) {
      // The 2 stands for the angle brackets: boost::wrapexcept<boost::system::system_error> leaves
      // boost::system::system_error, which the last step cuts to system_error.
      name = name.substr(lt + 1, name.size() - lt - 2);
    } else {
      name = outer;
    }
  }
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string describe(const std::exception_ptr& e, bool with_type) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return with_type ? exception_type_name(ex) + ": " + ex.what() : ex.what();
  } catch (...) {
    return with_type ? "unknown exception" : "unknown error";
  }
}

awaitable<bool> warn_on_failure(std::string what, awaitable<void> op) {
  // Fetched before the try because co_await is not allowed in a catch handler; it still shows a
  // cancellation that arrives during the await.
  const auto cs = co_await asio::this_coro::cancellation_state;
  try {
    co_await std::move(op);
    co_return true;
  } catch (const std::exception& e) {
    if (cancelled(cs)) throw;
    spdlog::warn("{}: {}", what, e.what());
  }
  co_return false;
}

// ---- Task ----

struct Task::State {
  // An expiry of time_point::max() keeps the timer from firing by itself.
  explicit State(asio::io_context& io) : done_timer(io, asio::steady_timer::time_point::max()) {}
  asio::cancellation_signal signal;
  asio::steady_timer done_timer;  // cancelled when the task ends, which wakes the waiters
  bool done = false;
  bool stop_requested = false;
  std::exception_ptr error;
};

namespace {

// `e` must not be null, as rethrowing a null pointer is undefined; the completion handler returns
// early on a clean end.
bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

Task Task::start(std::string name, awaitable<void> body, FailureLog log) {
  Task t;
  auto st = std::make_shared<State>(io());
  t.state_ = st;
  // The handler's copy of `st` keeps the signal alive while the body runs, so dropping every Task
  // handle neither stops the body nor leaves its slot dangling.
  asio::co_spawn(
      io(), std::move(body),
      asio::bind_cancellation_slot(
          st->signal.slot(), [st, name = std::move(name), log](std::exception_ptr e) {
            st->done = true;
            st->error = e;
            st->done_timer.cancel();
            if (!e) return;
            switch (log) {
              case FailureLog::TaskFailed:
                // After a requested stop nothing is logged here, not even an unrelated error;
                // Ended instead leaves out only aborts, whoever caused them.
                if (!st->stop_requested) spdlog::error("Task {} failed: {}", name, describe(e, true));
                break;
              case FailureLog::Ended:
                if (!is_abort(e)) spdlog::warn("{} ended: {}", name, describe(e));
                break;
              case FailureLog::Quiet:
                break;
            }
          }));
  return t;
}

bool Task::running() const { return state_ && !state_->done; }

std::exception_ptr Task::error() const { return state_ ? state_->error : nullptr; }

void Task::cancel() {
  if (!running()) return;
  state_->stop_requested = true;
  state_->signal.emit(asio::cancellation_type::terminal);
}

awaitable<bool> Task::wait(std::chrono::milliseconds limit) {
  // A copy, so the wait stays with this run even if the Task is reassigned meanwhile.
  auto st = state_;
  // Checked before sleeping: a wait begun after done_timer was cancelled would miss that wake-up
  // and last the whole limit.
  if (!st || st->done) co_return true;
  if (limit.count() > 0) {
    // || ends at the first success, so as_tuple is needed to make the cancelled timer complete
    // normally instead of throwing.
    co_await (st->done_timer.async_wait(asio::as_tuple(asio::use_awaitable)) || sleep_for(limit));
  }
  co_return st->done;
}

void Task::ask_to_stop() {
  if (!running()) return;
  state_->stop_requested = true;
  state_->signal.emit(asio::cancellation_type::total);
}

awaitable<bool> Task::stop(std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
  auto st = state_;
  if (!st || st->done) co_return true;
  ask_to_stop();
  if (co_await wait(grace)) co_return true;
  cancel();
  co_return co_await wait(bound);
}

// ---- TaskGroup ----

Task& TaskGroup::start(const std::string& name, awaitable<void> body, FailureLog log) {
  // Ended tasks are forgotten, so that a group of short tasks does not grow.
  std::erase_if(tasks_, [&](const auto& e) { return e.first != name && !e.second.running(); });
  auto& task = tasks_[name];
  // For a new name this is an empty Task and nothing happens. An old body is not waited for, so it
  // may still be winding down when its successor starts.
  task.cancel();
  task = Task::start(name, std::move(body), log);
  return task;
}

std::vector<std::string> TaskGroup::running() const {
  std::vector<std::string> out;
  for (const auto& [name, task] : tasks_) {
    if (task.running()) out.push_back(name);
  }
  return out;
}

void TaskGroup::cancel_all() {
  for (auto& [name, task] : tasks_) task.cancel();
}

awaitable<void> TaskGroup::stop(std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
  // Copies share their State with the map's tasks, so tasks_ may change during the awaits below; a
  // task started meanwhile is not stopped.
  std::vector<Task> tasks;
  for (auto& [name, task] : tasks_) {
    if (task.running()) tasks.push_back(task);
  }
  using std::chrono::milliseconds;
  // What remains of a shared deadline, at least 0. With a grace of 100 ms, a first wait of 70 ms
  // leaves the second task at most 30 ms, not another 100.
  const auto left = [](std::chrono::steady_clock::time_point until) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                         until - std::chrono::steady_clock::now()));
  };
  for (auto& t : tasks) t.ask_to_stop();
  const auto grace_end = std::chrono::steady_clock::now() + grace;
  for (auto& t : tasks) co_await t.wait(left(grace_end));
  for (auto& t : tasks) t.cancel();
  const auto bound_end = std::chrono::steady_clock::now() + bound;
  for (auto& t : tasks) co_await t.wait(left(bound_end));
}

}  // namespace net
