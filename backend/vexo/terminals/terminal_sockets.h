// The terminal sockets: a client follows a background terminal (`/ws/terminal/virtual/{id}`:
// its buffered output, then every new line, typed input to its command, its end), or opens an
// interactive login shell on a pseudo-terminal for as long as the socket is open
// (`/ws/terminal`). Every message is one JSON object with a `type`; the upgrade guard has
// checked the token before either runs.
// Thread: the loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace net {
class Router;
}

namespace vexo::terminals {

// One read of the primary side.
inline constexpr std::size_t kPtyReadBytes = 4096;
// What waits to go out while the previous output message is written is joined into the next
// one, up to this; beyond it the primary side is not read until the client takes it.
inline constexpr std::size_t kPtyMessageBytes = 64 * 1024;
// How long a closing shell may take after SIGHUP and SIGTERM before its session is killed.
inline constexpr std::chrono::seconds kShellStopGrace{3};

void add_terminal_socket_routes(net::Router& router);

// The bytes at the end of `s` that begin a UTF-8 sequence and are too few to finish it (they
// wait for the next read).
std::size_t incomplete_utf8_tail(std::string_view s);

}  // namespace vexo::terminals
