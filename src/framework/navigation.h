// Where a window's web view may go: our own pages stay inside, web and mail addresses the user
// clicked open with the desktop's handler, the rest is blocked.
#pragma once

#include <string_view>

namespace halvo::fw {

enum class NavigationVerdict { kAllow, kOpenExternally, kBlock };
// A navigation inside a window's web view: our scheme, data:, about: and blob: stay; a link to
// a web or mail address the user clicked opens with the desktop's handler; the rest is
// blocked. `top_level` is false for sub-frames, which may also load loop-back pages.
NavigationVerdict classify_navigation(std::string_view uri, bool user_gesture, bool top_level);
// Whether the main frame of a window may show a document from `uri`.
bool main_frame_may_show(std::string_view uri);
// Whether a page may ask for `uri` to be opened with the desktop's handler (new-window
// requests, clicked links): web and mail addresses only.
bool may_open_externally(std::string_view uri);

}  // namespace halvo::fw
