/*
 * Counts, cuts and converts UTF-8 text by code point. Counting and cutting look only at whether a
 * byte is a continuation byte and don't validate, while decoding asks utf8_sequence_length for
 * each sequence and replaces what it refuses. The cuts return views into the caller's bytes, so
 * those bytes must outlive the result; decoding, encoding and line splitting return their own
 * storage.
 */
#include "vexo/utils/utf8.h"

#include "text/text.h"

namespace vexo::utils {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    // The cut waits for the lead byte after the n-th character, so that character keeps all its
    // continuation bytes.
    if (chars == n) return s.substr(0, i);
    ++chars;
  }
  return s;
}

std::string_view utf8_suffix(std::string_view s, std::size_t n) {
  // Zero needs its own exit: the loop compares after counting up, so it would never match 0 and
  // would return the whole text.
  if (n == 0) return s.substr(s.size());
  std::size_t chars = 0;
  for (std::size_t i = s.size(); i > 0; --i) {
    if (is_continuation(static_cast<unsigned char>(s[i - 1]))) continue;
    if (++chars == n) return s.substr(i - 1);
  }
  return s;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = halvo::text::utf8_sequence_length(s.substr(i));
    if (len == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The lead byte's payload bits, then six bits from each continuation byte.
    const auto lead = static_cast<unsigned char>(s[i]);
    // For longer sequences the shift leaves the payload mask: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9, C3 gives 3, and 3 << 6 | 0x29 is U+00E9.
    char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t cp : s) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = s.find('\n', start);
    // The piece after the last line feed is added before the loop ends, so empty text gives one
    // empty piece and "a\n" gives "a" and "".
    out.emplace_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace vexo::utils
