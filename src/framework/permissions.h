// Which window may call which framework command ("plugin:<group>|<command>"). The grant is
// fixed when the program is built: the main window, with local content only, may call the 101
// commands of its capability; the other windows none. The program's own commands (no
// "plugin:" prefix) are not checked here: every window may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo::fw {

inline constexpr std::string_view kFrameworkCommandPrefix = "plugin:";

bool is_framework_command(std::string_view command);

// The number of framework commands granted to the main window.
size_t granted_command_count();

// Empty when `window_label`'s page may call `command`; else the refusal text
// "Command <command> not allowed by ACL". `local` tells that the caller's content is served by
// the program itself (or the development server).
std::optional<std::string> check_framework_command(std::string_view command,
                                                   std::string_view window_label, bool local);

// The web engine's permission requests: only the camera and microphone of the main window's
// page, when that page is served by the program itself (or the development server), are
// granted; screen capture and every other kind of request are denied.
enum class PermissionKind { kCameraOrMicrophone, kScreenCapture, kOther };
bool may_grant_permission(PermissionKind kind, std::string_view window_label,
                          std::string_view page_uri);

}  // namespace halvo::fw
