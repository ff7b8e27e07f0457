// The origins under which the desktop program serves its web views. The backend allows them
// in its CORS list; the desktop program registers the scheme and loads its pages from them.
#pragma once

#include <array>
#include <string_view>

namespace halvo {

inline constexpr std::string_view kAppScheme = "halvo";
inline constexpr std::string_view kAppHost = "localhost";
// The custom-scheme origin first, then the http and https forms of its localhost host.
inline constexpr std::array<std::string_view, 3> kDesktopOrigins = {
    "halvo://localhost",
    "http://halvo.localhost",
    "https://halvo.localhost",
};
inline constexpr std::string_view kAppIdentifier = "com.halvo.phone";
inline constexpr unsigned short kDefaultBackendPort = 18741;
inline constexpr std::string_view kBackendTokenHeader = "X-Halvo-Zadaz-Token";

}  // namespace halvo
