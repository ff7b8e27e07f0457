// Comparison of secrets (tokens, signatures, OAuth states) in time that does not depend on
// where two texts differ.
#pragma once

#include <string_view>

namespace vexo::security {

// Equal texts; the time depends only on the two lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vexo::security
