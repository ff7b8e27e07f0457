// Code-point views of UTF-8 text as owned strings, and lower-casing, for the tool results.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vexo/utils/utf8.h"

namespace vexo::tools::utf8 {

inline std::size_t length(std::string_view s) { return utils::utf8_length(s); }
// The first `n` code points.
inline std::string prefix(std::string_view s, std::size_t n) {
  return std::string(utils::utf8_prefix(s, n));
}
// The last `n` code points.
inline std::string suffix(std::string_view s, std::size_t n) {
  return std::string(utils::utf8_suffix(s, n));
}
// Full Unicode lower-case mapping of each code point.
std::string lower(std::string_view s);

}  // namespace vexo::tools::utf8
