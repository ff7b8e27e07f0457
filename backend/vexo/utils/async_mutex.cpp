#include "vexo/utils/async_mutex.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::utils {
namespace asio = boost::asio;

asio::awaitable<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  Waiter waiter(co_await asio::this_coro::executor);
  waiter.timer.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(&waiter);

  // Whatever ends the wait (hand-over, cancellation, an exception, the frame destroyed), the
  // queue never keeps this waiter and a lock handed to a waiter that does not take it moves on.
  struct Cleanup {
    AsyncMutex& mutex;
    Waiter& waiter;
    bool taken = false;
    ~Cleanup() {
      if (waiter.granted) {
        if (!taken) mutex.unlock();
      } else {
        auto& q = mutex.waiters_;
        q.erase(std::remove(q.begin(), q.end(), &waiter), q.end());
      }
    }
  } cleanup{*this, waiter};

  co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto state = co_await asio::this_coro::cancellation_state;
  if (!waiter.granted || state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  cleanup.taken = true;
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the first waiter and stays held meanwhile.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

asio::awaitable<AsyncMutexGuard> scoped_lock(AsyncMutex& mutex) {
  co_await mutex.lock();
  co_return AsyncMutexGuard(mutex);
}

}  // namespace vexo::utils
