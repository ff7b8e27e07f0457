#include "net/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/notice.h"
#include "net/runtime.h"
#include "net/use_tuple.h"

namespace net {

using boost::system::error_code;
using descriptor = asio::posix::stream_descriptor;

struct AsyncFd::Impl {
  explicit Impl(const asio::any_io_executor& ex) : d(ex) {}
  descriptor d;
  // Learnt at the first write_all: the descriptor made non-blocking, and whether it is a socket
  // (written with send(MSG_NOSIGNAL)) or not (written with write(), SIGPIPE held back).
  bool write_ready = false;
  bool is_socket = false;
};

AsyncFd::AsyncFd(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
AsyncFd::AsyncFd(const asio::any_io_executor& ex, int fd) : AsyncFd(ex) { assign(fd); }
AsyncFd::~AsyncFd() = default;
AsyncFd::AsyncFd(AsyncFd&&) noexcept = default;
AsyncFd& AsyncFd::operator=(AsyncFd&&) noexcept = default;

void AsyncFd::assign(int fd) {
  close();
  impl_->d.assign(fd);
  impl_->write_ready = false;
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

namespace {

// SIGPIPE stays blocked on a thread that has written to a pipe through write_all: a reader that
// has gone gives EPIPE, not the end of the process. Blocked once per thread instead of around
// each write; children started by halvo::process::spawn get an empty mask.
void hold_back_sigpipe() {
  thread_local bool held = false;
  if (held) return;
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  held = true;
}

// Takes the SIGPIPE an EPIPE left pending on this thread, so that it is never delivered later.
void drop_pending_sigpipe() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  const timespec none{0, 0};
  const int err = errno;
  ::sigtimedwait(&pipe_set, nullptr, &none);
  errno = err;
}

}  // namespace

asio::awaitable<error_code> AsyncFd::write_all(std::string_view data) {
  if (!is_open()) co_return asio::error::bad_descriptor;
  const int fd = impl_->d.native_handle();
  if (!impl_->write_ready) {
    if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    struct stat st {};
    impl_->is_socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    impl_->write_ready = true;
  }
  const bool is_socket = impl_->is_socket;
  while (!data.empty()) {
    if (!is_socket) hold_back_sigpipe();  // again after each wait: the coroutine may resume elsewhere
    const ssize_t n = is_socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                : ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto ec = co_await wait_writable()) co_return ec;
      continue;
    }
    if (errno == EPIPE && !is_socket) drop_pending_sigpipe();
    co_return error_code(errno, boost::system::system_category());
  }
  co_return error_code{};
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

// ---- Notice

struct Notice::Impl {
  explicit Impl(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // never expires: a cancel wakes its waiters
};

Notice::Notice(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Notice::~Notice() = default;

asio::awaitable<void> Notice::wait() {
  co_await impl_->timer.async_wait(detail::use_tuple);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void Notice::fire() { impl_->timer.cancel(); }

asio::awaitable<void> wait_forever() {
  Notice never(co_await asio::this_coro::executor);
  for (;;) co_await never.wait();
}

}  // namespace net
