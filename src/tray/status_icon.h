// The icon in the desktop's system tray: image, tooltip, a menu, and the clicks on it with the
// icon's place. Built on GtkStatusIcon, the tray of the XEmbed protocol that X11 tray hosts
// speak; it reports button presses and releases and the icon's rectangle, which the
// indicator protocol does not. Without a tray host the icon exists but is not shown and knows
// no place.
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

// Call on the event-loop thread; the handlers run there. The icon lives as long as the process.
Result<TrayIcon*> build_tray_icon(TrayIconSpec spec);
// nullptr when no icon carries the id.
TrayIcon* tray_icon_by_id(std::string_view id);
// Whether the display has a system tray host (an owner of the XEmbed tray selection) now.
// Call on the event-loop thread.
bool tray_host_present();

}  // namespace halvo::fw
