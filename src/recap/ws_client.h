// A small blocking WebSocket (RFC 6455) client over plain TCP: the opening handshake (following
// redirects), and masked text, binary, ping and close frames. It writes only; it never reads
// after the handshake.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace halvo::recap {

struct WsUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string target;  // path and query, at least "/"
};

// Accepts ws:// (and http://, for redirects) addresses; wss:// is refused.
Result<WsUrl> parse_ws_url(std::string_view url);

struct WsConnectOptions {
  int max_redirects = 3;
  // Bounds the TCP connect and the wait for the handshake reply; a server that accepts but
  // never answers would otherwise hold the caller for ever.
  std::chrono::milliseconds handshake_timeout{10000};
  std::size_t max_response_bytes = 16 * 1024;
};

class WsClient {
 public:
  static Result<std::unique_ptr<WsClient>> connect(std::string_view url,
                                                   const WsConnectOptions& opts = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // A send blocked for longer than this fails.
  Status set_write_timeout(std::chrono::milliseconds t);

  Status send_text(std::string_view text);
  Status send_binary(std::span<const std::uint8_t> data);
  // One binary message per entry, in order, handed to the socket in one write.
  Status send_binaries(std::span<const std::span<const std::uint8_t>> messages);
  Status send_ping();
  // A Close frame without status code.
  Status send_close();
  // Closes the TCP connection without waiting for the server.
  void close();

 private:
  explicit WsClient(int fd) : fd_(fd) {}
  Status send_frame(std::uint8_t opcode, const std::uint8_t* data, std::size_t len);
  Status write_out();
  const unsigned char* next_mask();
  int fd_;
  std::vector<std::uint8_t> out_;  // the frames of one write, kept for its capacity
  std::array<unsigned char, 4096> masks_{};
  std::size_t mask_used_ = sizeof masks_;
};

}  // namespace halvo::recap
