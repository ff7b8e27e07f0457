/*
 * Judges an address by its text alone. classify_navigation tries its rules in order and the first
 * match wins: what the main frame may show, then loop-back pages in sub-frames, then hand-over to
 * the desktop after a click; whatever is left is blocked. Scheme and host are lower-cased before
 * they are compared, so letter case makes no difference.
 */
#include "framework/navigation.h"

#include <string>

#include "framework/asset_scheme.h"
#include "text/text.h"

namespace halvo::fw {

namespace {

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  // Without a colon the scheme is empty, which equals none of the names compared below, so a
  // relative address passes no scheme test.
  if (colon == std::string_view::npos) return {};
  return text::ascii_lower(uri.substr(0, colon));
}

// Host of a hierarchical URI (scheme://[user@]host[:port]/...), lower-cased.
std::string host_of(std::string_view uri) {
  auto start = uri.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = uri.substr(start + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // An IPv6 literal holds colons itself, so it is cut behind its bracket instead: [::1]:8080 gives
  // [::1], the form is_loopback_web compares with.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return text::ascii_lower(
        authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return text::ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_loopback_web(std::string_view uri) {
  std::string scheme = scheme_of(uri);
  if (scheme != "http" && scheme != "https") return false;
  std::string host = host_of(uri);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

bool main_frame_may_show(std::string_view uri) {
  if (is_app_origin(uri)) return true;
  std::string scheme = scheme_of(uri);
  return scheme == "data" || scheme == "about" || scheme == "blob";
}

bool may_open_externally(std::string_view uri) {
  std::string scheme = scheme_of(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

NavigationVerdict classify_navigation(std::string_view uri, bool user_gesture, bool top_level) {
  if (main_frame_may_show(uri)) return NavigationVerdict::kAllow;
  if (!top_level && is_loopback_web(uri)) return NavigationVerdict::kAllow;
  if (user_gesture && may_open_externally(uri)) return NavigationVerdict::kOpenExternally;
  return NavigationVerdict::kBlock;
}

}  // namespace halvo::fw
