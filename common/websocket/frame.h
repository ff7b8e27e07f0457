// The WebSocket wire format shared by the backend and the desktop program: frame headers, the
// client's masking and the handshake's accept key. Plain C++ on OpenSSL's digest; no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvo::websocket {

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// The longest frame header: two bytes, an eight-byte length and a four-byte mask key.
inline constexpr std::size_t kMaxFrameHeader = 14;

// Writes the header of one final frame of `len` payload bytes at `out` (room for
// kMaxFrameHeader bytes), masked with `mask_key` (four bytes) when it is not null; its length.
std::size_t write_frame_header(std::uint8_t* out, std::uint8_t opcode, std::size_t len,
                               const std::uint8_t* mask_key);

// XORs `n` payload bytes in place with the four-byte mask key, the first of them standing at
// `offset` within the payload (masking and unmasking are the same operation).
void apply_mask(std::uint8_t* data, std::size_t n, const std::uint8_t* mask_key,
                std::size_t offset = 0);

// The Sec-WebSocket-Accept value answering the Sec-WebSocket-Key `key`:
// base64(SHA-1(key + the protocol's GUID)).
std::string accept_key(std::string_view key);

// Standard base64 with padding (the handshake's keys).
std::string base64(const std::uint8_t* data, std::size_t len);

}  // namespace halvo::websocket
