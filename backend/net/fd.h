// Descriptors the loop watches (pipe ends, pidfds), so that code outside backend/net reads a
// child's pipes and waits for its exit without including Asio's I/O objects.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace net {

struct FdRead {
  boost::system::error_code ec;  // asio::error::eof at the end of a pipe
  std::size_t n = 0;             // bytes read (also when ec is set)
};

// Owns one descriptor registered with the loop of `ex` (the awaiting coroutine's). Its waits
// and reads end with asio::error::operation_aborted when cancelled (cancel(), close(), or the
// awaiting coroutine's cancellation slot).
// Thread: the thread of that loop.
class AsyncFd {
 public:
  explicit AsyncFd(const boost::asio::any_io_executor& ex);
  AsyncFd(const boost::asio::any_io_executor& ex, int fd);
  ~AsyncFd();
  AsyncFd(AsyncFd&&) noexcept;
  AsyncFd& operator=(AsyncFd&&) noexcept;

  // Takes ownership of `fd`, closing the one held before.
  void assign(int fd);
  bool is_open() const;
  int native_handle() const;
  void cancel();
  void close();

  boost::asio::awaitable<boost::system::error_code> wait_readable();
  boost::asio::awaitable<boost::system::error_code> wait_writable();
  boost::asio::awaitable<FdRead> read_some(char* data, std::size_t size);
  // Writes all of `data`, waiting while the descriptor is full (it is made non-blocking at the
  // first write). A pipe or socket whose reader has gone fails with broken_pipe instead of
  // raising SIGPIPE: a socket is written with MSG_NOSIGNAL; for a pipe SIGPIPE is blocked on the
  // writing thread from its first write on (halvo::process::spawn clears the mask in children).
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until `fd` is readable (for a pidfd: its process has exited) or `deadline` has passed
// on the steady clock; true when readable. `fd` stays the caller's; a descriptor that cannot
// be watched counts as not readable.
boost::asio::awaitable<bool> readable_before(int fd,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace net
