// Small text helpers shared by the backend and the desktop program: trimming, ASCII case, UTF-8
// checks and repair, JSON string literals. Plain C++, no allocation beyond the strings returned.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvo::text {

// White space as isspace() sees it in the C locale.
inline constexpr std::string_view kWhitespace = " \t\r\n\f\v";
// Blanks and line ends, without form feed and vertical tab.
inline constexpr std::string_view kLineSpace = " \t\r\n";
// Spaces and tabs only (header values, accelerator texts).
inline constexpr std::string_view kBlanks = " \t";

// `s` without the leading and trailing characters found in `chars`.
std::string_view trim(std::string_view s, std::string_view chars = kWhitespace);
// The same as a string of its own.
inline std::string trimmed(std::string_view s, std::string_view chars = kWhitespace) {
  return std::string(trim(s, chars));
}
// `s` without the trailing characters found in `chars`.
std::string_view trim_end(std::string_view s, std::string_view chars = kWhitespace);

// `s` with the letters A-Z lower-cased and every other byte as it is, whatever the locale (for
// names, schemes, hosts and header names, which are ASCII).
std::string ascii_lower(std::string_view s);

// Length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms, no
// surrogates, nothing beyond U+10FFFF), or 0 when there is none (or `s` is empty).
std::size_t utf8_sequence_length(std::string_view s);
bool valid_utf8(std::string_view s);
// `s` with each byte that does not start a well-formed sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);

// `s` as a JSON string literal (with its quotes): quote, backslash and control characters
// escaped (\n \r \t \b \f, else \u00XX), other characters as they are, invalid UTF-8 as U+FFFD.
std::string json_quote(std::string_view s);
// `s` with every character outside ASCII written as a \u escape (a UTF-16 pair above U+FFFF) and
// invalid UTF-8 as \ufffd. Meant for JSON text, where such characters stand only in strings.
std::string ascii_escaped(std::string_view s);

}  // namespace halvo::text
