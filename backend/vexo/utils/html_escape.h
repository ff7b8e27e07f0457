// Text for HTML: the characters that end text or a quoted attribute written as references.
#pragma once

#include <string>
#include <string_view>

namespace vexo::utils {

// & < > " ' written as character references; everything else as it is.
inline std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vexo::utils
