// Loop-back ports of the applications' dev servers: whether one accepts connections, and a
// free one for a new dev server.
#pragma once

#include <chrono>

#include "net/http.h"

namespace vexo::apps {

inline constexpr int kDevPortFirst = 18800;
inline constexpr int kDevPortTries = 100;
inline constexpr std::chrono::milliseconds kPortProbeTimeout{100};

// Whether a TCP connection to 127.0.0.1:port succeeds within `timeout`; the connection is
// closed at once. Any failure (refused, timed out, a port outside 1..65535) means no.
// Blocking for at most `timeout`: call it off the loop, or through _port_alive.
bool port_accepts(int port, std::chrono::milliseconds timeout = kPortProbeTimeout);
// port_accepts on the blocking pool.
net::awaitable<bool> _port_alive(int port);

// The first port from `first` on (`tries` of them) that a TCP socket can bind on 127.0.0.1,
// released again at once. Throws std::runtime_error "No available port in range
// {first}-{last}" when none can.
int _find_available_port(int first = kDevPortFirst, int tries = kDevPortTries);

}  // namespace vexo::apps
