#include "net/fd.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/runtime.h"
#include "net/use_tuple.h"

namespace net {

using boost::system::error_code;
using descriptor = asio::posix::stream_descriptor;

struct AsyncFd::Impl {
  explicit Impl(const asio::any_io_executor& ex) : d(ex) {}
  descriptor d;
};

AsyncFd::AsyncFd(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
AsyncFd::AsyncFd(const asio::any_io_executor& ex, int fd) : AsyncFd(ex) { assign(fd); }
AsyncFd::~AsyncFd() = default;
AsyncFd::AsyncFd(AsyncFd&&) noexcept = default;
AsyncFd& AsyncFd::operator=(AsyncFd&&) noexcept = default;

void AsyncFd::assign(int fd) {
  close();
  impl_->d.assign(fd);
}

bool AsyncFd::is_open() const { return impl_ && impl_->d.is_open(); }
int AsyncFd::native_handle() const { return is_open() ? impl_->d.native_handle() : -1; }

void AsyncFd::cancel() {
  error_code ec;
  if (is_open()) impl_->d.cancel(ec);
}

void AsyncFd::close() {
  error_code ec;
  if (is_open()) impl_->d.close(ec);
}

asio::awaitable<error_code> AsyncFd::wait_readable() {
  auto [ec] = co_await impl_->d.async_wait(descriptor::wait_read, detail::use_tuple);
  co_return ec;
}

asio::awaitable<error_code> AsyncFd::wait_writable() {
  auto [ec] = co_await impl_->d.async_wait(descriptor::wait_write, detail::use_tuple);
  co_return ec;
}

asio::awaitable<FdRead> AsyncFd::read_some(char* data, std::size_t size) {
  auto [ec, n] = co_await impl_->d.async_read_some(asio::buffer(data, size), detail::use_tuple);
  co_return FdRead{ec, n};
}

asio::awaitable<bool> readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // A copy of its own: one descriptor number can be registered with the loop only once.
  const int copy = ::dup(fd);
  if (copy < 0) co_return false;
  auto ex = co_await asio::this_coro::executor;
  descriptor d(ex, copy);
  asio::steady_timer timer(ex, deadline);
  auto r = co_await (d.async_wait(descriptor::wait_read, detail::use_tuple) ||
                     timer.async_wait(detail::use_tuple));
  co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

}  // namespace net
