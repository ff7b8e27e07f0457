// Small operations that many routers share: the application's identity, loop-back headers and
// the organisation/user requirements of cloud-backed routes.
#pragma once

#include "net/http.h"

#include <map>
#include <string>
#include <utility>

namespace vexo {

inline constexpr const char* kAppTitle = "Halvo Zadaz";
inline constexpr const char* kAppDescription =
    "Desktop call listener \u2014 captures system audio and surfaces a per-call assistant";
inline constexpr const char* kAppVersion = "1.0.0";

// The per-launch token header for calls the backend makes to its own HTTP API; empty when the
// backend runs without a token.
std::map<std::string, std::string> local_auth_headers();

// Current UTC time as ISO 8601 with microseconds and the offset "+00:00".
std::string utc_now_iso();

}  // namespace vexo
