/*
 * Puts the program's icon in the desktop tray and keeps the icon's rectangle, in physical pixels,
 * as the anchor by which the card windows are placed. init_tray_hook installs the hook that
 * re-reads the icon's place, then init_tray builds the icon and wires menu choices and clicks to
 * the handlers here. A click and the hook both convert the reported rectangle with the main
 * window's scale and store it in TRAY_ANCHOR_PHYS under its mutex.
 */
#include "tray/tray.h"

#include <gio/gio.h>

#include <cmath>

#include "supervisor/logs.h"
#include "windows.h"

extern "C" GResource* halvo_phone_get_resource(void);

namespace halvo::shell {

namespace {

constexpr const char* kIconResource = "/com/halvo/phone/config/icon.png";

fw::Result<std::string> icon_png() {
  GError* err = nullptr;
  GBytes* bytes = g_resource_lookup_data(halvo_phone_get_resource(), kIconResource,
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, &err);
  if (!bytes) {
    std::string message =
        std::string("the tray image is not built in: ") + (err ? err->message : kIconResource);
    if (err) g_error_free(err);
    return fw::make_error(message);
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copies the image, since the bytes may go away with the reference released below.
  std::string png(data, size);
  g_bytes_unref(bytes);
  return png;
}

}  // namespace

double main_window_scale(fw::AppHandle& app) {
  fw::Window* w = app.get_window(kMainWindow);
  if (!w) return 1.0;
  if (auto m = w->current_monitor()) return m->scale;
  if (auto m = w->primary_monitor()) return m->scale;
  return 1.0;
}

// Position and size are converted independently. A logical position is rounded, so 10.2 at scale
// 1.5 is 15.3 and becomes 15; a physical one is cut toward zero, so -7.5 becomes -7.
TrayRect to_physical(const fw::TrayRectangle& r, double s) {
  TrayRect out;
  if (r.physical_position) {
    out.x = saturate_i32(r.x);
    out.y = saturate_i32(r.y);
  } else {
    out.x = saturate_i32(std::round(r.x * s));
    out.y = saturate_i32(std::round(r.y * s));
  }
  out.width = r.physical_size ? round_to_u32(r.width) : round_to_u32(r.width * s);
  out.height = r.physical_size ? round_to_u32(r.height) : round_to_u32(r.height * s);
  return out;
}

void set_tray_anchor_phys(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  std::lock_guard lock(TRAY_ANCHOR_PHYS.mutex);
  TRAY_ANCHOR_PHYS.value = TrayRect{x, y, width, height};
}

void refresh_tray_anchor(fw::AppHandle& app, fw::TrayIcon& icon) {
  std::optional<fw::TrayRectangle> r = icon.rect();
  // Without a place the anchor stored last stays as it was.
  if (!r) return;
  TrayRect p = to_physical(*r, main_window_scale(app));
  set_tray_anchor_phys(p.x, p.y, p.width, p.height);
}

// The ids are those of the entries in init_tray; any other id, such as "header", does nothing.
void handle_menu_event(fw::AppHandle& app, const std::string& item_id) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "open-main") {
    show_main(app);
  }
}

void handle_tray_event(fw::AppHandle& app, const fw::TrayEvent& e) {
  // Press and release arrive as separate events; acting on the release alone shows the window once
  // per click.
  if (e.kind != fw::TrayEventKind::kClick || e.button != fw::TrayButton::kLeft ||
      e.state != fw::TrayButtonState::kUp) {
    return;
  }
  if (e.rect) {
    TrayRect p = to_physical(*e.rect, main_window_scale(app));
    set_tray_anchor_phys(p.x, p.y, p.width, p.height);
  }
  show_main(app);
}

fw::Status init_tray(fw::AppHandle& app) {
  fw::TrayIconSpec spec;
  spec.id = std::string(kTrayIconId);
  spec.menu = {{"header", "Halvo Zadaz", false, false},
               {"", "", true, true},
               {"open-main", "Open Halvo Zadaz", true, false},
               {"quit", "Quit Halvo Zadaz", true, false}};
  auto png = icon_png();
  if (!png) return fw::make_error(png.error());
  spec.png = std::move(*png);
  spec.icon_as_template = false;
  spec.tooltip = "Halvo Zadaz";
  spec.menu_on_left_click = false;
  // The handlers keep this pointer for as long as the icon lives, which is the whole process, so
  // app must live as long.
  fw::AppHandle* handle = &app;
  spec.on_menu = [handle](const std::string& id) { handle_menu_event(*handle, id); };
  spec.on_event = [handle](const fw::TrayEvent& e) { handle_tray_event(*handle, e); };
  const fw::TrayHost host = fw::tray_host();
  auto icon = fw::build_tray_icon(std::move(spec), host);
  if (!icon) return fw::make_error(icon.error());
  // Stored only once the icon exists. Before that, or after a failed build, the hook finds no id
  // and returns nothing.
  TRAY_ICON_ID.store(std::string((*icon)->id()));
  if (host == fw::TrayHost::kStatusNotifier) {
    print_err("[HalvoPhone] Tray: no XEmbed tray host; the icon is on the StatusNotifier host");
  } else if (host == fw::TrayHost::kNone) {
    print_err(
        "[HalvoPhone] No tray: the desktop has no system tray host, so the tray icon is not "
        "shown; the main window stays reachable from the launcher");
  }
  refresh_tray_anchor(app, **icon);
  return fw::ok_status();
}

fw::Status init_tray_hook(fw::AppHandle& app) {
  fresh_anchor_hook = [](fw::AppHandle& a) -> std::optional<TrayRect> {
    std::optional<std::string> id = TRAY_ICON_ID.load();
    if (!id) return std::nullopt;
    fw::TrayIcon* icon = fw::tray_icon_by_id(*id);
    if (!icon) return std::nullopt;
    refresh_tray_anchor(a, *icon);
    // Locked only after the refresh, because set_tray_anchor_phys takes the same mutex. If the
    // icon reported no place, this returns the anchor stored earlier, if there is one.
    std::lock_guard lock(TRAY_ANCHOR_PHYS.mutex);
    return TRAY_ANCHOR_PHYS.value;
  };
  return init_tray(app);
}

}  // namespace halvo::shell
