// Why a capture source could not be opened, in words a user can act on: the sound server is
// not running, there is no capture device, the device is busy, or access was denied. The
// words lead the error texts of the commands and the capture health events; the library's
// own text follows in parentheses.
#pragma once

#include <string>
#include <string_view>

namespace halvo::recap {

enum class SourceFailure { kNoSoundServer, kNoDevice, kBusy, kPermission, kOther };

inline constexpr std::string_view kNoSoundServerWords = "no sound server is running";
inline constexpr std::string_view kNoDeviceWords = "no capture device was found";
inline constexpr std::string_view kBusyWords =
    "the capture device is busy (another program is using it)";
inline constexpr std::string_view kPermissionWords =
    "permission to use the capture device was denied";

// Empty for kOther.
std::string_view failure_words(SourceFailure f);

// An operating-system or ALSA error code (positive errno). `sound_server_down` tells a missing
// device behind a stopped sound server from a machine without one.
SourceFailure failure_of_errno(int err, bool sound_server_down);

// A message of the sound server's tools (`parec`, `pactl`), such as
// "Connection failure: Connection refused" or "Stream error: No such entity".
SourceFailure failure_of_pulse_message(std::string_view message);

// "<words> (<cause>)", or the cause alone when the failure has no words.
std::string describe_failure(SourceFailure f, std::string_view cause);

}  // namespace halvo::recap
