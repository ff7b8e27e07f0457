// A mutual-exclusion lock for coroutines on one io_context.
//
// lock() suspends the calling coroutine until the lock is free; unlock() hands the lock to the
// longest waiter (first come, first served) or frees it. A waiter that is cancelled (per-operation
// cancellation, e.g. `co_await (m.lock() || timer.async_wait(...))`, or the stop of its task)
// leaves the queue and gets operation_aborted; if the lock had already been handed to it, it is
// passed on, so a cancelled wait never leaves the lock held. Not thread-safe: every call must
// come from the thread that runs the io_context.
#pragma once

#include <cstddef>
#include <list>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vexo::utils {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes when the caller holds the lock. Throws boost::system::system_error
  // (operation_aborted) when cancelled while waiting; the lock is then not held.
  boost::asio::awaitable<void> lock();
  // Releases the lock held by the caller.
  void unlock();
  bool is_locked() const { return locked_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  bool locked_ = false;
  std::list<Waiter*> waiters_;
};

// Holds an AsyncMutex until destroyed: `auto guard = co_await scoped_lock(m);`
class AsyncMutexGuard {
 public:
  explicit AsyncMutexGuard(AsyncMutex& m) : mutex_(&m) {}
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(other.mutex_) {
    other.mutex_ = nullptr;
  }
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) = delete;
  ~AsyncMutexGuard() {
    if (mutex_) mutex_->unlock();
  }

 private:
  AsyncMutex* mutex_;
};

boost::asio::awaitable<AsyncMutexGuard> scoped_lock(AsyncMutex& mutex);

}  // namespace vexo::utils
