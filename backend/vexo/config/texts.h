// The settings' own texts: start-up refusals and log lines, written once here.
#pragma once

#include <string_view>

namespace vexo::config::texts {

inline constexpr std::string_view kTunnelUrlRefused =
    "ORBEK_TUNNEL_URL must use wss:// (cleartext ws:// is only allowed for loopback dev servers)";

// "Could not load app settings from <path>: <error>"
inline constexpr std::string_view kAppSettingsLoadFailed =
    "Could not load app settings from {}: {}";

}  // namespace vexo::config::texts
