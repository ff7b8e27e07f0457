// Outside text on its way into a log line. Every value that a peer chose (a query, a header, a
// client's error report) goes through log_safe, so that it cannot forge or hide log lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

// The text with its control characters made visible: \n, \r and \t as those escapes, any other
// byte below 0x20 (and 0x7f) as \xHH, the line and paragraph separators U+2028 and U+2029 as
// \u2028 and \u2029, and bytes that are not UTF-8 as \xHH; a backslash is doubled so that an
// escape cannot be faked. Longer than `max_bytes`, it is cut there and ends with "…".
std::string log_safe(std::string_view text, std::size_t max_bytes = 4096);

}  // namespace net
