/*
 * Builds the bytes of WebSocket frames and of the handshake answer in memory the caller owns or
 * receives as a string. A sender writes the header first, which carries the mask key, and passes
 * the payload through apply_mask with the same key; a receiver repeats the masking to undo it. No
 * state is kept between calls, so a payload handled in pieces needs its offset passed in.
 */
#include "websocket/frame.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace halvo::websocket {

std::size_t write_frame_header(std::uint8_t* out, std::uint8_t opcode, std::size_t len,
                               const std::uint8_t* mask_key) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  std::size_t n = 2;
  // Lengths up to 125 stand in the second byte itself; 126 and 127 there announce a two-byte or an
  // eight-byte length, high byte first.
  if (len < 126) {
    out[1] = static_cast<std::uint8_t>(len);
  } else if (len <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    n = 4;
  } else {
    out[1] = 127;
    for (int i = 0; i < 8; ++i) {
      // The length is widened first because a shift by 56 needs a 64-bit type.
      out[2 + i] = static_cast<std::uint8_t>(std::uint64_t(len) >> (56 - 8 * i));
    }
    n = 10;
  }
  if (mask_key) {
    // The mask bit is added to the length already there: 125 (0x7D) becomes 0xFD.
    out[1] |= 0x80;
    std::memcpy(out + n, mask_key, 4);
    n += 4;
  }
  return n;
}

void apply_mask(std::uint8_t* data, std::size_t n, const std::uint8_t* mask_key,
                std::size_t offset) {
  // Every audio frame passes through here twice on its way through the relay, so it goes 16
  // bytes at a time (vector registers where the machine has them).
  using Block = std::uint8_t __attribute__((vector_size(16)));
  constexpr std::size_t kBlock = sizeof(Block);
  std::uint8_t k[kBlock];
  // The key is turned to the payload position: at offset 11 the first byte takes mask_key[3].
  for (std::size_t i = 0; i < kBlock; ++i) k[i] = mask_key[(offset + i) & 3];
  Block kb;
  std::memcpy(&kb, k, kBlock);
  std::size_t i = 0;
  for (; i + 4 * kBlock <= n; i += 4 * kBlock) {
    Block v[4];
    std::memcpy(v, data + i, sizeof v);
    for (auto& b : v) b ^= kb;
    std::memcpy(data + i, v, sizeof v);
  }
  for (; i + kBlock <= n; i += kBlock) {
    Block v;
    std::memcpy(&v, data + i, kBlock);
    v ^= kb;
    std::memcpy(data + i, &v, kBlock);
  }
  // Blocks of 16 hold whole repeats of the four-byte key, so the rest carries on in step.
  for (; i < n; ++i) data[i] = static_cast<std::uint8_t>(data[i] ^ k[i % kBlock]);
}

std::string base64(const std::uint8_t* data, std::size_t len) {
  // Four characters for each begun group of three bytes, plus the zero byte that EVP_EncodeBlock
  // appends and the resize drops: 20 bytes need 28 + 1.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string accept_key(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

}  // namespace halvo::websocket
