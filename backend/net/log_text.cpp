/*
 * Copies text into a string fit for one log line. ASCII bytes go through a switch of escapes; a
 * byte from 0x80 up is kept when it begins a valid UTF-8 sequence and is otherwise escaped alone.
 * The length test runs before each step, so neither a character nor an escape is ever split.
 */
#include "net/log_text.h"

namespace net {

namespace {

// Length of the valid UTF-8 sequence at `i` (≥ 2 bytes), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size() || c == 0xc0 || c == 0xc1 || c > 0xf4) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  const unsigned char c1 = byte(i + 1);
  // These leads restrict their second byte: e0 80 would be overlong, ed a0 80 the surrogate
  // U+D800, f4 90 beyond U+10FFFF.
  if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
      (c == 0xf4 && c1 >= 0x90))
    return 0;
  return len;
}

void hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

std::string log_safe(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (out.size() >= max_bytes) {
      out += "…";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const std::size_t len = utf8_sequence(text, i)) {
        // The line and paragraph separators end a line in many viewers.
        const auto sequence = text.substr(i, len);
        if (sequence == "\xe2\x80\xa8") {
          out += "\\u2028";
        } else if (sequence == "\xe2\x80\xa9") {
          out += "\\u2029";
        } else {
          out.append(sequence);
        }
        i += len;
      } else {
        // Consumes one byte only, so a valid character right after a stray byte is still
        // recognized.
        hex_escape(out, c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

}  // namespace net
