#include "ws_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace halvo::recap::testing {

WsTestServer::WsTestServer(const std::string& mode, int port) {
  std::string port_arg = std::to_string(port);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = RECAP_TEST_WS_SERVER;
  std::vector<char*> args = {const_cast<char*>("/usr/bin/python3"), script.data(),
                             const_cast<char*>(mode.c_str()), port_arg.data(), nullptr};
  if (posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  th_ = std::thread([this] { reader(); });
  wait_for([this](const std::vector<std::string>& l) {
    for (auto& s : l) {
      auto p = s.find("\"port\": ");
      if (s.find("listening") != std::string::npos && p != std::string::npos) {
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
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace halvo::recap::testing
