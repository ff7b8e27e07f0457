// The program's tray icon: its menu (open the main window, quit), the left click that brings
// up the main window, and the tray anchor that places the cards.
#pragma once

#include <optional>
#include <string>

#include "desktop_integrations.h"
#include "framework/app_handle.h"
#include "shell_state.h"
#include "tray/status_icon.h"

namespace halvo::shell {

inline constexpr std::string_view kTrayIconId = "halvo-phone-main";
// Any thread, under its mutex; the icon it names is touched on the event-loop thread only.
inline Locked<std::optional<std::string>> TRAY_ICON_ID;

// Builds the menu and the icon, registers the handlers and learns the icon's place.
fw::Status init_tray(fw::AppHandle& app);
void handle_menu_event(fw::AppHandle& app, const std::string& item_id);
void handle_tray_event(fw::AppHandle& app, const fw::TrayEvent& event);
void refresh_tray_anchor(fw::AppHandle& app, fw::TrayIcon& icon);
void set_tray_anchor_phys(int32_t x, int32_t y, uint32_t width, uint32_t height);

// The icon's rectangle in physical pixels under the scale factor `scale`.
TrayRect to_physical(const fw::TrayRectangle& r, double scale);
// The scale factor of the main window's current monitor, else of its primary one, else 1.0.
double main_window_scale(fw::AppHandle& app);

}  // namespace halvo::shell
