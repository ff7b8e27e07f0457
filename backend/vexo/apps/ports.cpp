/*
 * Probes and picks loop-back TCP ports with short-lived sockets. The probe starts a non-blocking
 * connect and waits in poll for its outcome, while the search tries to bind one port after
 * another. In both, the Socket object closes its descriptor on whichever path leaves the scope.
 */
#include "vexo/apps/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "net/runtime.h"

namespace vexo::apps {

namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

bool port_accepts(int port, std::chrono::milliseconds timeout) {
  if (port < 1 || port > 65535) return false;
  Socket s;
  if (s.get() < 0) return false;
  const sockaddr_in a = loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
  // A non-blocking connect that is still under way reports EINPROGRESS; any other error is final.
  if (errno != EINPROGRESS) return false;
  pollfd p{s.get(), POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  // poll also returns for a refused connection, so SO_ERROR has to tell whether the connect
  // succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

net::awaitable<bool> _port_alive(int port) {
  co_return co_await net::offload([port] { return port_accepts(port); });
}

int _find_available_port(int first, int tries) {
  for (int port = first; port < first + tries; ++port) {
    // Numbers outside the port range are passed over but still use up a try: first 65530 with 100
    // tries tests 65530 to 65535.
    if (port < 1 || port > 65535) continue;
    Socket s;
    if (s.get() < 0) continue;
    const sockaddr_in a = loopback(port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return port;
  }
  // With the defaults 18800 and 100 the message names 18800-18899.
  throw std::runtime_error("No available port in range " + std::to_string(first) + "-" +
                           std::to_string(first + tries - 1));
}

}  // namespace vexo::apps
