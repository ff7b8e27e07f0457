// The icon in the desktop's system tray: image, tooltip, a menu, and the clicks on it with the
// icon's place. Where an X11 tray host speaks the XEmbed protocol it is a GtkStatusIcon, which
// reports button presses and releases and the icon's rectangle; where only a StatusNotifier
// host runs (the tray over D-Bus of most current desktops) it is an indicator with the same
// menu but neither clicks on the icon nor its place. Without a tray host the status icon exists
// but is not shown and knows no place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace halvo::fw {

struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// The icon's place, each half either in physical or in logical pixels.
struct TrayRectangle {
  double x = 0;
  double y = 0;
  bool physical_position = false;
  double width = 0;
  double height = 0;
  bool physical_size = false;
};

enum class TrayEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };
enum class TrayButton { kLeft, kRight, kMiddle, kOther };
enum class TrayButtonState { kUp, kDown };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  TrayButton button = TrayButton::kLeft;
  TrayButtonState state = TrayButtonState::kUp;
  std::optional<TrayRectangle> rect;
};

struct TrayIconSpec {
  std::string id;
  std::string png;  // the image, PNG bytes
  bool icon_as_template = false;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Nothing while no tray host shows the icon.
  virtual std::optional<TrayRectangle> rect() = 0;
};

// The tray the desktop offers now: an owner of the XEmbed tray selection on the display, else
// a StatusNotifier watcher on the session bus, else none. Call on the event-loop thread.
enum class TrayHost { kXEmbed, kStatusNotifier, kNone };
TrayHost tray_host();

// Builds the icon for `host`. Call on the event-loop thread; the handlers run there. The icon
// lives as long as the process.
Result<TrayIcon*> build_tray_icon(TrayIconSpec spec, TrayHost host);
// nullptr when no icon carries the id.
TrayIcon* tray_icon_by_id(std::string_view id);

}  // namespace halvo::fw
