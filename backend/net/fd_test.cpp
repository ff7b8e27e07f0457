// Writing to a child's pipe or a socket through AsyncFd: whole writes past a full buffer, a
// reader that has gone reported as an error and never as a signal.
#include "net/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "net/runtime.h"

namespace net {
namespace {

using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

enum class Kind { pipe, socket };

// {writer's end, reader's end}, both blocking as a child's pipes are handed over.
std::pair<int, int> make_channel(Kind kind) {
  int fds[2];
  if (kind == Kind::pipe) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    return {fds[1], fds[0]};
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {fds[0], fds[1]};
}

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Runs `task` on a loop of its own, on a fresh thread with SIGPIPE deliverable (its default
// action ends the process), so that a signal the write lets through fails the whole test.
template <class T>
T on_fresh_thread(std::function<awaitable<T>()> task) {
  T result{};
  std::thread t([&] {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);
    asio::io_context ioc;
    auto f = asio::co_spawn(ioc, task(), asio::use_future);
    ioc.run();
    result = f.get();
  });
  t.join();
  return result;
}

const Kind kKinds[] = {Kind::pipe, Kind::socket};

TEST(AsyncFdWrite, WritesPastAFullBufferWhileTheReaderDrains) {
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(kind == Kind::pipe ? "pipe" : "socket");
    const std::string sent = [] {
      std::string s(1 << 20, '\0');  // several times a pipe's or a socket's buffer
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 4096);
      return s;
    }();
    const std::string got = on_fresh_thread<std::string>([&]() -> awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto [w, r] = make_channel(kind);
      AsyncFd writer(ex, w), reader(ex, r);
      std::string received;
      auto drain = [&]() -> awaitable<void> {
        char buf[8192];
        while (received.size() < sent.size()) {
          const FdRead rd = co_await reader.read_some(buf, sizeof buf);
          received.append(buf, rd.n);
          if (rd.ec) break;
        }
      };
      // Two writes on one descriptor: the second uses what the first learnt of it.
      auto write = [&]() -> awaitable<void> {
        const std::string_view all(sent);
        EXPECT_FALSE(co_await writer.write_all(all.substr(0, 1000)));
        EXPECT_FALSE(co_await writer.write_all(all.substr(1000)));
      };
      co_await (write() && drain());
      co_return received;
    });
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

TEST(AsyncFdWrite, AReaderThatHasGoneIsAnErrorNotASignal) {
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(kind == Kind::pipe ? "pipe" : "socket");
    const auto [first, second, pending] =
        on_fresh_thread<std::tuple<error_code, error_code, bool>>(
            [&]() -> awaitable<std::tuple<error_code, error_code, bool>> {
              auto [w, r] = make_channel(kind);
              ::close(r);
              AsyncFd writer(co_await asio::this_coro::executor, w);
              const error_code a = co_await writer.write_all("hello");
              const error_code b = co_await writer.write_all(std::string(100000, 'x'));
              co_return std::tuple{a, b, sigpipe_pending()};
            });
    EXPECT_EQ(first, boost::system::errc::broken_pipe) << first.message();
    EXPECT_EQ(second, boost::system::errc::broken_pipe) << second.message();
    EXPECT_FALSE(pending);  // taken, not left to be delivered later
  }
}

TEST(AsyncFdWrite, ADescriptorAssignedAnewIsLearntAnew) {
  // A socket, then a pipe in the same AsyncFd: the pipe is written as a pipe.
  const std::string got = on_fresh_thread<std::string>([]() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto [sw, sr] = make_channel(Kind::socket);
    AsyncFd writer(ex, sw);
    EXPECT_FALSE(co_await writer.write_all("to the socket"));
    ::close(sr);
    auto [pw, pr] = make_channel(Kind::pipe);
    writer.assign(pw);
    EXPECT_FALSE(co_await writer.write_all("to the pipe"));
    writer.close();
    char buf[64];
    const ssize_t n = ::read(pr, buf, sizeof buf);
    ::close(pr);
    co_return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  });
  EXPECT_EQ(got, "to the pipe");
}

TEST(AsyncFdWrite, AClosedAsyncFdIsABadDescriptor) {
  const error_code ec = on_fresh_thread<error_code>([]() -> awaitable<error_code> {
    AsyncFd fd(co_await asio::this_coro::executor);
    co_return co_await fd.write_all("x");
  });
  EXPECT_EQ(ec, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace net
