/*
 * Answers two questions about a window: may it call a given framework command, and may its page
 * have a device the web engine asks about. The answers follow from built-in constants and the
 * arguments alone, so no state is kept and calls may come in any order. A command without the
 * framework prefix is not in the table and would be refused, so callers have to tell the two kinds
 * apart with is_framework_command first.
 */
#include "framework/permissions.h"

#include <algorithm>
#include <array>

#include "framework/asset_scheme.h"

namespace halvo::fw {

namespace {

// The capability of the main window, resolved into command keys, sorted.
constexpr std::array<std::string_view, 101> kGranted = {
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|version",
    "plugin:deep-link|get_current",
    "plugin:dialog|open",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|set_always_on_top",
    "plugin:window|set_focus",
    "plugin:window|set_position",
    "plugin:window|set_size",
    "plugin:window|show",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// The one window the grant names.
constexpr std::string_view kGrantedWindow = "main";

}  // namespace

// Looks at the leading characters only, so a prefixed command passes even if the table does not
// list it. A text shorter than the prefix gives a shorter substr, which compares unequal.
bool is_framework_command(std::string_view command) {
  return command.substr(0, kFrameworkCommandPrefix.size()) == kFrameworkCommandPrefix;
}

// This is the array's declared size. Change that size together with the entries: too small does
// not compile, too large leaves empty texts at the end and breaks the sort order the search relies
// on.
size_t granted_command_count() { return kGranted.size(); }

// An unknown command, another window and non-local content get the same refusal, so the text does
// not tell which of the three conditions failed.
std::optional<std::string> check_framework_command(std::string_view command,
                                                   std::string_view window_label, bool local) {
  // The search needs the table in ascending byte order; an entry out of place can be missed and
  // its command refused. In that order '_' comes before small letters, so set_as_window_menu
  // stands before set_as_windows_menu_for_nsapp. The whole text must match, letter case included.
  bool granted = std::binary_search(kGranted.begin(), kGranted.end(), command);
  if (granted && local && window_label == kGrantedWindow) return std::nullopt;
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool may_grant_permission(PermissionKind kind, std::string_view window_label,
                          std::string_view page_uri) {
  // All three conditions must hold. An empty page address is judged by is_app_origin like any
  // other text.
  return kind == PermissionKind::kCameraOrMicrophone && window_label == kGrantedWindow &&
         is_app_origin(page_uri);
}

}  // namespace halvo::fw
