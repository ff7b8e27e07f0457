// What a header field that we write may hold, for the server's answers and the clients'
// requests alike. Private to backend/net.
#pragma once

#include <string_view>

namespace net::detail {

// No CR, LF or NUL: any of them would end the field (or the head) early and let the rest pass
// for fields of its own.
inline bool valid_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace net::detail
