/*
 * Sorts error codes and the messages of the sound server's tools into a few kinds of failure, and
 * turns a kind into words for the user. The two classifiers, one for errno values and one for
 * message text, both yield a SourceFailure, whose words describe_failure joins with the original
 * cause. Whatever they do not recognise becomes kOther, which has no words, so the cause then
 * stands alone.
 */
#include "source_errors.h"

#include <cerrno>

namespace halvo::recap {

std::string_view failure_words(SourceFailure f) {
  switch (f) {
    case SourceFailure::kNoSoundServer:
      return kNoSoundServerWords;
    case SourceFailure::kNoDevice:
      return kNoDeviceWords;
    case SourceFailure::kBusy:
      return kBusyWords;
    case SourceFailure::kPermission:
      return kPermissionWords;
    case SourceFailure::kOther:
      break;
  }
  return {};
}

SourceFailure failure_of_errno(int err, bool sound_server_down) {
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTDOWN:
      return SourceFailure::kNoSoundServer;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return sound_server_down ? SourceFailure::kNoSoundServer : SourceFailure::kNoDevice;
    case EBUSY:
      return SourceFailure::kBusy;
    case EACCES:
    case EPERM:
      return SourceFailure::kPermission;
    default:
      return SourceFailure::kOther;
  }
}

SourceFailure failure_of_pulse_message(std::string_view m) {
  // Matches case-sensitively anywhere in the text, so prefixes such as "Stream error: " do not
  // matter. The first test that matches wins.
  auto has = [&](std::string_view s) { return m.find(s) != std::string_view::npos; };
  // The texts of the sound server's client library for its error codes.
  if (has("Connection refused") || has("Connection terminated"))
    return SourceFailure::kNoSoundServer;
  if (has("Access denied") || has("Permission denied")) return SourceFailure::kPermission;
  if (has("Device or resource busy")) return SourceFailure::kBusy;
  if (has("No such entity")) return SourceFailure::kNoDevice;
  return SourceFailure::kOther;
}

std::string describe_failure(SourceFailure f, std::string_view cause) {
  std::string_view words = failure_words(f);
  if (words.empty()) return std::string(cause);
  if (cause.empty()) return std::string(words);
  std::string out(words);
  out += " (";
  out += cause;
  out += ')';
  return out;
}

}  // namespace halvo::recap
