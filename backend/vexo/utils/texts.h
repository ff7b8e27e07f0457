// Texts of the shared utilities.
#pragma once

#include <string_view>

namespace vexo::utils::texts {

// What a reply becomes when nothing is left after the tool markers are removed.
inline constexpr std::string_view kNoResponse = "(no response)";

}  // namespace vexo::utils::texts
