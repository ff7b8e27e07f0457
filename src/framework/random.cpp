/*
 * Fills a buffer from the kernel's random source and writes each byte as two digits, so 16 bytes
 * give 32 characters.
 */
#include "framework/random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace halvo::fw {

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    // A call may deliver fewer bytes than asked for, so the loop continues behind those already
    // filled.
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace halvo::fw
