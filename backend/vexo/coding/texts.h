// Texts of the coding workspace: the Node.js runtime and the coding-agent server.
#pragma once

#include <string_view>

namespace vexo::coding::texts {

inline constexpr std::string_view kNodeNotFoundAfterInstall = "Installation completed but node not found";
inline constexpr std::string_view kNodeChecksumVerified = "Checksum verified";

}  // namespace vexo::coding::texts
