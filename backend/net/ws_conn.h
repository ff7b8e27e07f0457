// net::WebSocket over a byte transport (TCP, or TLS for the client), for server and client
// sockets alike. Private to backend/net.
//
// Writing: outgoing messages wait in a queue; every queued message (each still its own frame, in
// order) goes out with one gathered write while no other write is in flight, so a burst of small
// messages costs one system call, not one each. A write that stalls past the write time-out
// closes the transport. Reading: one read takes whatever the socket holds, and every complete
// frame in it is handed out before the next read.
#pragma once

#include "net/websocket.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <span>

namespace net::detail {

using boost::system::error_code;

struct WsOptions {
  std::size_t max_message_bytes = 16u << 20;  // larger incoming messages close with 1009
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds close_timeout{5'000};  // bounds the closing handshake
  std::size_t send_queue = 1024;                   // post_text refuses beyond this
  // When set, a peer that sends nothing for half of it gets a ping, and one silent for all of it
  // is dropped.
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool client = false;  // a client masks what it sends and refuses masked frames
};

// The bytes under a WebSocket.
class WsTransport {
 public:
  virtual ~WsTransport() = default;
  virtual asio::any_io_executor executor() = 0;
  // Reads at least one byte into `buf`.
  virtual awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) = 0;
  // Writes what the socket takes at once, without waiting (0 where the transport cannot).
  virtual std::size_t write_now(std::span<const asio::const_buffer> bufs, error_code& ec) = 0;
  // Writes all of `bufs`.
  virtual awaitable<error_code> write(std::span<const asio::const_buffer> bufs) = 0;
  virtual void shutdown_send() = 0;
  // Closes at once; pending reads and writes fail.
  virtual void close() = 0;
};

std::unique_ptr<WsTransport> tcp_transport(asio::ip::tcp::socket socket);

class WsConnection;
using WsConnectionPtr = std::shared_ptr<WsConnection>;

// `initial` holds bytes already read past the handshake: the start of the frame stream.
WsConnectionPtr make_websocket(std::unique_ptr<WsTransport> transport, WsOptions opts,
                               std::string initial = {});

class WsConnection : public WebSocket {
 public:
  // Pings every `interval` from now on; no pong within `timeout` of a ping closes the transport.
  // Pongs are noticed by reads, so the owner must keep a read going.
  virtual void start_keepalive(std::chrono::milliseconds interval,
                               std::chrono::milliseconds timeout) = 0;
  // Starts the closing handshake with `code` without waiting for it (shutdown: 1001).
  virtual void close_soon(int code) = 0;
  // Closes the transport at once (no Close frame).
  virtual void abort() = 0;
};

// The opening handshake's key check and answer.
bool valid_ws_key(std::string_view key);             // base64 of 16 bytes
std::string ws_accept_key(std::string_view key);     // base64(SHA-1(key + GUID))
std::string new_ws_key();                            // 16 random bytes, base64

// Message and close-reason texts must be UTF-8.
bool valid_utf8(std::string_view s);
// Close codes a peer may send.
bool valid_close_code(int code);

}  // namespace net::detail
