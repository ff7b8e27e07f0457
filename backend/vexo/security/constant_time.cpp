#include "vexo/security/constant_time.h"

#include <algorithm>

namespace vexo::security {

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Walks the longer text whole so the time does not depend on the first difference.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace vexo::security
