// The 44-byte header of a RIFF WAVE file of 16-bit PCM, written by the desktop program's
// recordings and by the backend's transcription batches alike.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace halvo::wav {

inline constexpr std::size_t kHeaderBytes = 44;

// The header of `data_bytes` of 16-bit little-endian PCM at `rate` samples per second.
inline std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t rate, std::uint32_t data_bytes,
                                                     std::uint16_t channels = 1) {
  auto u32 = [](std::uint8_t* p, std::uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = (v >> 24) & 0xFF;
  };
  auto u16 = [](std::uint8_t* p, std::uint16_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
  };
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  u32(&h[4], 36 + data_bytes);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  u32(&h[16], 16);
  u16(&h[20], 1);  // PCM
  u16(&h[22], channels);
  u32(&h[24], rate);
  u32(&h[28], rate * 2u * channels);
  u16(&h[32], static_cast<std::uint16_t>(2 * channels));
  u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  u32(&h[40], data_bytes);
  return h;
}

}  // namespace halvo::wav
