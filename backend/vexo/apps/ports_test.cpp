/*
 * Tests the probe and the port search against real sockets on 127.0.0.1. HeldPort occupies a port
 * until it is destroyed, so the cases depend on its lifetime. A port counts as taken while its
 * holder lives and as free once the holder has left its scope.
 */
#include "vexo/apps/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testing/run_io.h"

namespace vexo::apps {
namespace {

// A socket bound to a port that the kernel picked on 127.0.0.1, listening when asked.
class HeldPort {
 public:
  explicit HeldPort(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    if (listen && ::listen(fd_, 4) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port was left 0 for the bind, so the real number is known only after getsockname, and in
    // network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(PortProbe, TellsAListeningPortFromOthers) {
  HeldPort listening(true);
  HeldPort bound_only(false);
  EXPECT_TRUE(halvo::testing::run_io(_port_alive(listening.port())));
  // Bound but not listening: the connection is refused.
  EXPECT_FALSE(halvo::testing::run_io(_port_alive(bound_only.port())));
  for (int bad : {0, -1, 65536}) EXPECT_FALSE(port_accepts(bad)) << bad;
}

TEST(FreePort, SkipsPortsInUseAndNamesTheRangeWhenAllAre) {
  HeldPort taken(false);
  const int p = taken.port();
  try {
    // One try makes the held port the only candidate, so the search has to throw and the range
    // reads p-p.
    _find_available_port(p, 1);
    ADD_FAILURE() << "a bound port was offered";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "No available port in range " + std::to_string(p) + "-" + std::to_string(p));
  }
  int free_port = 0;
  {
    // The inner block closes the holder before the search, whose bind would otherwise fail.
    HeldPort released(false);
    free_port = released.port();
  }
  EXPECT_EQ(_find_available_port(free_port, 1), free_port);
}

}  // namespace
}  // namespace vexo::apps
