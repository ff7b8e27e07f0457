// The sandbox's own texts.
#pragma once

namespace vexo::security::texts {

// "Access denied: '<path>' is outside the allowed directories. Allowed: <roots>. …"
inline constexpr const char* kAccessDeniedPrefix = "Access denied: '";
inline constexpr const char* kAccessDeniedMiddle =
    "' is outside the allowed directories. Allowed: ";
inline constexpr const char* kAccessDeniedSuffix =
    ". You can add more directories in Settings > Security, or switch to full access mode.";

// "Access denied: '<path>' is one of the backend's own files …"
inline constexpr const char* kProtectedSuffix =
    "' is one of the backend's own files (its database or env file), which the tools may not "
    "read or change.";

}  // namespace vexo::security::texts
