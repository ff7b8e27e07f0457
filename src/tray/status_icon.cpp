#include "tray/status_icon.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macro would hide our result type.
#undef Status
#endif

#include <memory>
#include <mutex>

namespace halvo::fw {

namespace {

class StatusIcon final : public TrayIcon {
 public:
  StatusIcon(TrayIconSpec spec, GtkStatusIcon* icon, GtkWidget* menu)
      : spec_(std::move(spec)), icon_(icon), menu_(menu) {}
  ~StatusIcon() override {
    // The handlers point at this object; the icon and the menu items are GTK's.
    g_signal_handlers_disconnect_by_data(icon_, this);
    if (menu_) {
      GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
      for (GList* i = items; i; i = i->next) g_signal_handlers_disconnect_by_data(i->data, this);
      g_list_free(items);
      g_object_unref(menu_);
    }
    g_object_unref(icon_);
  }
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;
  const std::string& id() const override { return spec_.id; }

  std::optional<TrayRectangle> rect() override {
    GdkRectangle area{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool known = gtk_status_icon_is_embedded(icon_) &&
                 gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!known || area.width <= 0 || area.height <= 0) return std::nullopt;
    // GDK reports application pixels, which are logical under a scale factor.
    return TrayRectangle{static_cast<double>(area.x),     static_cast<double>(area.y),      false,
                         static_cast<double>(area.width), static_cast<double>(area.height), false};
  }

  void event(TrayEvent e) {
    if (spec_.on_event) spec_.on_event(e);
  }

  void popup_menu() {
    if (!menu_) return;
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
  }

  TrayIconSpec spec_;
  GtkStatusIcon* icon_;
  GtkWidget* menu_;
};

std::mutex g_icons_mutex;
std::vector<std::unique_ptr<StatusIcon>> g_icons;

TrayButton button_of(guint b) {
  switch (b) {
    case 1:
      return TrayButton::kLeft;
    case 2:
      return TrayButton::kMiddle;
    case 3:
      return TrayButton::kRight;
    default:
      return TrayButton::kOther;
  }
}

gboolean on_button(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
  auto* me = static_cast<StatusIcon*>(self);
  TrayEvent e;
  e.button = button_of(ev->button);
  if (ev->type == GDK_2BUTTON_PRESS || ev->type == GDK_3BUTTON_PRESS) {
    e.kind = TrayEventKind::kDoubleClick;
    e.state = TrayButtonState::kDown;
  } else {
    e.kind = TrayEventKind::kClick;
    e.state = ev->type == GDK_BUTTON_RELEASE ? TrayButtonState::kUp : TrayButtonState::kDown;
  }
  e.rect = me->rect();
  me->event(e);
  if (ev->type == GDK_BUTTON_RELEASE && e.button == TrayButton::kLeft &&
      me->spec_.menu_on_left_click) {
    me->popup_menu();
  }
  return FALSE;
}

}  // namespace

Result<TrayIcon*> build_tray_icon(TrayIconSpec spec) {
  if (spec.id.empty()) return make_error("a tray icon needs an id");
  if (tray_icon_by_id(spec.id)) return make_error("a tray icon with the id " + spec.id + " exists");

  GInputStream* stream = g_memory_input_stream_new_from_data(
      spec.png.data(), static_cast<gssize>(spec.png.size()), nullptr);
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &err);
  g_object_unref(stream);
  if (!pixbuf) {
    std::string message =
        std::string("cannot decode the tray image: ") + (err ? err->message : "unknown format");
    if (err) g_error_free(err);
    return make_error(message);
  }

  GtkWidget* menu = nullptr;
  if (!spec.menu.empty()) {
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  if (!icon) {
    if (menu) g_object_unref(menu);
    return make_error("cannot create the tray icon");
  }
  gtk_status_icon_set_name(icon, spec.id.c_str());
  gtk_status_icon_set_title(icon, spec.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, spec.tooltip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS

  auto owned = std::make_unique<StatusIcon>(std::move(spec), icon, menu);
  StatusIcon* raw = owned.get();
  for (const TrayMenuEntry& entry : raw->spec_.menu) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    if (!entry.separator) {
      // The id lives in the spec, which lives as long as the icon.
      g_object_set_data(G_OBJECT(item), "halvo-tray-item", const_cast<std::string*>(&entry.id));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         auto* me = static_cast<StatusIcon*>(self);
                         auto* id = static_cast<std::string*>(
                             g_object_get_data(G_OBJECT(item), "halvo-tray-item"));
                         if (id && me->spec_.on_menu) me->spec_.on_menu(*id);
                       }),
                       raw);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), raw);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), raw);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     static_cast<StatusIcon*>(self)->popup_menu();
                   }),
                   raw);
  std::lock_guard lock(g_icons_mutex);
  g_icons.push_back(std::move(owned));
  return static_cast<TrayIcon*>(raw);
}

bool tray_host_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string name =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
#else
  return false;
#endif
}

TrayIcon* tray_icon_by_id(std::string_view id) {
  std::lock_guard lock(g_icons_mutex);
  for (auto& icon : g_icons) {
    if (icon->id() == id) return icon.get();
  }
  return nullptr;
}

}  // namespace halvo::fw
