/*
 * Trims, lower-cases, checks, repairs and escapes byte strings that should hold UTF-8. The
 * functions that walk UTF-8 share one pattern: a fast scan passes over a run of simple bytes, then
 * utf8_sequence_length judges the sequence where the run stopped. A result of 0 means malformed
 * input, which valid_utf8 reports and the repairing and escaping functions replace with U+FFFD,
 * one byte at a time.
 */
#include "text/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace halvo::text {

namespace {

// Long texts are mostly ASCII: the scans below pass over such runs eight bytes at a time.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// The caller makes sure that eight bytes remain from i. The copy allows any alignment, and byte
// order is irrelevant because the tests only ask whether some byte matches.
std::uint64_t word_at(std::string_view s, std::size_t i) {
  std::uint64_t v;
  std::memcpy(&v, s.data() + i, sizeof v);
  return v;
}

// Subtracting 1 turns a 0x00 byte into 0xFF, setting its high bit, while ~v rules out bytes that
// had that bit already. A borrow can also mark a 0x01 above a zero byte, but only when a real zero
// exists, so the yes-or-no answer stays exact.
bool has_zero_byte(std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; }

// The end of the run of ASCII bytes that starts at `i`.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size() && (word_at(s, i) & kHigh) == 0) i += 8;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// A byte that a JSON string holds as it is: printable ASCII other than the quote and the
// backslash.
bool plain_json_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

bool plain_json_word(std::uint64_t v) {
  const bool control = ((v - kOnes * 0x20) & ~v & kHigh) != 0;  // a byte below 0x20
  // XOR with a repeated character turns each matching byte into zero, which reduces the search for
  // a quote or backslash to the zero-byte test.
  return (v & kHigh) == 0 && !control && !has_zero_byte(v ^ (kOnes * '"')) &&
         !has_zero_byte(v ^ (kOnes * '\\'));
}

// The end of the run of plain JSON bytes that starts at `i`.
std::size_t plain_json_run_end(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size() && plain_json_word(word_at(s, i))) i += 8;
  while (i < s.size() && plain_json_byte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

std::string_view trim(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  // Returning here for an empty or wholly trimmed text guarantees that the search from the end
  // finds something.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string_view trim_end(std::string_view s, std::string_view chars) {
  const auto last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns 0 for empty, truncated or malformed input. Lead bytes 0xC0 and 0xC1 could only start
// overlong forms, and those above 0xF4 would pass U+10FFFF.
std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text is rejected without
  // reading past it.
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 9F BF would give U+07FF, which fits in two bytes, and ED A0 80 would give the surrogate
    // U+D800.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;  // overlong, too high
    return 4;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    i = ascii_run_end(s, i);
    if (i == s.size()) break;
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t ascii = ascii_run_end(s, i);
    out.append(s.data() + i, ascii - i);
    i = ascii;
    if (i == s.size()) break;
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid sequence right after a bad byte survives. A cut-off
      // E2 82 therefore yields two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 2);  // most escapes add one byte: room for one in eight
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t plain = plain_json_run_end(s, i);
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Multi-byte sequences were handled above, so this is a single ASCII byte that ended the plain
    // run.
    const auto c = static_cast<unsigned char>(s[i++]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// ASCII passes through untouched, quotes, backslashes and control characters included, so this
// does not replace json_quote.
std::string ascii_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto escape = [&out](unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
    out += buf;
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t ascii = ascii_run_end(s, i);
    out.append(s.data() + i, ascii - i);
    i = ascii;
    if (i == s.size()) break;
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      escape(0xFFFD);
      ++i;
      continue;
    }
    const auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[i + k])); };
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. E2 82 AC
    // gives 0x2, then 0x82, then 0x20AC.
    unsigned cp = b(0) & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3Fu);
    if (cp >= 0x10000) {
      escape(0xD800 + ((cp - 0x10000) >> 10));
      escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      escape(cp);
    }
    i += n;
  }
  return out;
}

}  // namespace halvo::text
