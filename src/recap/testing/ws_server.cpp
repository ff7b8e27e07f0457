/*
 * Runs the Python test server as a child and turns its standard output into lines a test can wait
 * for. The constructor starts a reader thread, then waits for the line that announces the port; if
 * none comes, port_ stays 0 and ok() is false. The thread appends to lines_ under mu_ and notifies
 * the waiters. The destructor closes the child's input and waits for the child before it joins the
 * thread.
 */
#include "ws_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "process/spawn.h"

namespace halvo::recap::testing {

WsTestServer::WsTestServer(const std::string& mode, int port) {
  std::string port_arg = std::to_string(port);
  process::Spec spec;
  spec.argv = {"/usr/bin/python3", RECAP_TEST_WS_SERVER, mode, port_arg};
  spec.env = process::Environment::current();
  spec.in = process::Stream::pipe();
  spec.out = process::Stream::pipe();
  spec.own_process_group = false;
  try {
    auto child = process::spawn(spec);
    pid_ = child.pid;
    in_ = child.in.release();
    out_ = child.out.release();
  } catch (const std::system_error&) {
    return;
  }
  th_ = std::thread([this] { reader(); });
  wait_for([this](const std::vector<std::string>& l) {
    for (auto& s : l) {
      auto p = s.find("\"port\": ");
      if (s.find("listening") != std::string::npos && p != std::string::npos) {
        // Skips the 8 characters of `"port": `, so `"port": 40123` gives 40123.
        port_ = std::atoi(s.c_str() + p + 8);
        return true;
      }
    }
    return false;
  });
}

WsTestServer::~WsTestServer() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    for (int i = 0; i < 100; ++i) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  // The reader leaves its loop at the end of the child's output; joining before out_ is closed
  // keeps it from reading a closed descriptor.
  if (th_.joinable()) th_.join();
  if (out_ >= 0) ::close(out_);
}

void WsTestServer::reader() {
  std::string buf;
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      {
        std::lock_guard l(mu_);
        lines_.push_back(buf.substr(0, nl));
      }
      cv_.notify_all();
      buf.erase(0, nl + 1);
    }
  }
  std::lock_guard l(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::vector<std::string> WsTestServer::lines() {
  std::lock_guard l(mu_);
  return lines_;
}

bool WsTestServer::wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                            std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // End of output wakes the wait too, so a dead child does not cost the full limit; the second
  // pred call tells the two apart. pred runs under mu_ and must not call lines() or count().
  return cv_.wait_for(l, limit, [&] { return pred(lines_) || eof_; }) && pred(lines_);
}

std::size_t WsTestServer::count(const std::string& needle) {
  std::lock_guard l(mu_);
  std::size_t n = 0;
  for (auto& s : lines_) n += s.find(needle) != std::string::npos;
  return n;
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The zero port in the address let the kernel choose a free one, which getsockname() reads back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace halvo::recap::testing
