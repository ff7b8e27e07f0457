// Small text helpers of the shell: quoting for log lines, Base64 (trimming and UTF-8 checks are
// in common/text).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::shell {

// A value between double quotes with backslash escapes for quotes, backslashes and control
// characters, as paths appear in log lines and messages.
std::string quote_for_log(std::string_view text);
std::string quote_for_log(const std::filesystem::path& path);
inline std::string quote_for_log(const std::string& text) {
  return quote_for_log(std::string_view(text));
}
inline std::string quote_for_log(const char* text) { return quote_for_log(std::string_view(text)); }
// A directory that may be unknown: quoted, or the mark "(unknown)".
std::string dir_display(const std::optional<std::filesystem::path>& dir);

// Standard alphabet of RFC 4648 with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace halvo::shell
