/*
 * Builds the emoji-framed markers and finds the first usable preview address in a text, comparing
 * the emoji as raw UTF-8 bytes.
 */
#include "vexo/apps/markers.h"

namespace vexo::apps {

namespace {

constexpr std::string_view kGlobe = "\xF0\x9F\x8C\x90";  // 🌐
constexpr std::string_view kLink = "\xF0\x9F\x94\x97";   // 🔗

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string preview_marker(std::string_view url) {
  return "\n" + std::string(kGlobe) + "PREVIEW:" + std::string(url) + std::string(kGlobe);
}

std::string project_marker(std::string_view name) {
  return "\n" + std::string(kLink) + "PROJECT:" + std::string(name) + std::string(kLink);
}

std::optional<std::string> read_preview_marker(std::string_view text) {
  const std::string open = std::string(kGlobe) + "PREVIEW:";
  for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const std::size_t start = at + open.size();
    const std::string_view rest = text.substr(start);
    if (!rest.starts_with("http://") && !rest.starts_with("https://")) continue;
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end]) && !rest.substr(end).starts_with(kGlobe)) ++end;
    const std::size_t scheme = rest.starts_with("https://") ? 8 : 7;
    if (end > scheme && rest.substr(end).starts_with(kGlobe)) return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

}  // namespace vexo::apps
