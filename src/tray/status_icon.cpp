/*
 * Finds out which kind of tray the desktop offers, builds an icon for it and keeps the icon in a
 * process-wide list. build_tray_icon() checks the id, then takes the StatusNotifier path or makes
 * a GtkStatusIcon here. Both kinds share the MenuIcon base, which builds the GTK menu and passes
 * activated entries to the callback in the spec. Icons are owned by the list and callers get plain
 * pointers, while GTK's signal handlers hold the icon's address, so destructors disconnect them
 * before letting go.
 */
#include "tray/status_icon.h"

#include <gtk/gtk.h>

#include <memory>
#include <mutex>

#include "framework/x11.h"
#include "tray/tray_menu.h"

namespace halvo::fw {

// An empty menu leaves `menu_` null, which the other methods take to mean that there is no menu.
MenuIcon::MenuIcon(TrayIconSpec spec) : spec_(std::move(spec)) {
  if (spec_.menu.empty()) return;
  menu_ = gtk_menu_new();
  // A new widget has a floating reference; sinking it makes this object an owner, matched by the
  // unref in the destructor.
  g_object_ref_sink(menu_);
  // Walks the stored copy, not the moved-from parameter, because the items keep pointers to the
  // ids inside it. Changing that vector later would leave those pointers dangling.
  for (const TrayMenuEntry& entry : spec_.menu) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    if (!entry.separator) {
      // The id lives in the spec, which lives as long as the icon.
      g_object_set_data(G_OBJECT(item), "halvo-tray-item", const_cast<std::string*>(&entry.id));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         auto* me = static_cast<MenuIcon*>(self);
                         auto* id = static_cast<std::string*>(
                             g_object_get_data(G_OBJECT(item), "halvo-tray-item"));
                         // An activation without a stored id or without a callback is ignored.
                         if (id && me->spec_.on_menu) me->spec_.on_menu(*id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
  }
}

MenuIcon::~MenuIcon() {
  if (!menu_) return;
  // The handlers point at this object; the menu items are GTK's.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
  // Something else may still hold a reference to the menu, so the items can outlive this object; a
  // handler left connected would then call into freed memory.
  for (GList* i = items; i; i = i->next) g_signal_handlers_disconnect_by_data(i->data, this);
  // Frees the list cells alone; the widgets belong to the menu.
  g_list_free(items);
  g_object_unref(menu_);
}

// Returns the first item with this id, or null; the menu keeps ownership of it.
GtkWidget* MenuIcon::item(std::string_view entry_id) const {
  if (!menu_) return nullptr;
  GtkWidget* found = nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* i = items; i && !found; i = i->next) {
    auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(i->data), "halvo-tray-item"));
    // Separators carry no id, so they cannot match, not even an empty `entry_id`.
    if (id && *id == entry_id) found = GTK_WIDGET(i->data);
  }
  g_list_free(items);
  return found;
}

namespace {

// Takes over the caller's reference to the GtkStatusIcon and releases it when destroyed.
class StatusIcon final : public MenuIcon {
 public:
  StatusIcon(TrayIconSpec spec, GtkStatusIcon* icon) : MenuIcon(std::move(spec)), icon_(icon) {}
  ~StatusIcon() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
  }

  // Gives no rectangle while the icon is not embedded in a tray or its reported area is empty, so
  // callers need a fallback position.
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
    if (spec().on_event) spec().on_event(e);
  }

  void popup_menu() {
    if (!menu()) return;
    // The null event makes GTK use the event being handled, so this should run from within a
    // signal handler.
    gtk_menu_popup_at_pointer(GTK_MENU(menu()), nullptr);
  }

 private:
  GtkStatusIcon* icon_;
};

std::mutex g_icons_mutex;
// Holding pointers keeps each icon at a fixed address when the vector grows, which the signal
// handlers and the pointers handed out depend on.
std::vector<std::unique_ptr<MenuIcon>> g_icons;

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
  // GDK sends these in addition to the ordinary presses, so a double click also reports its single
  // clicks.
  if (ev->type == GDK_2BUTTON_PRESS || ev->type == GDK_3BUTTON_PRESS) {
    e.kind = TrayEventKind::kDoubleClick;
    e.state = TrayButtonState::kDown;
  } else {
    e.kind = TrayEventKind::kClick;
    e.state = ev->type == GDK_BUTTON_RELEASE ? TrayButtonState::kUp : TrayButtonState::kDown;
  }
  e.rect = me->rect();
  me->event(e);
  // The menu opens on release, after the callback has seen the event. Other ways of asking for it
  // arrive through the "popup-menu" signal.
  if (ev->type == GDK_BUTTON_RELEASE && e.button == TrayButton::kLeft &&
      me->spec().menu_on_left_click) {
    me->popup_menu();
  }
  // FALSE lets GTK go on handling the event.
  return FALSE;
}

Result<TrayIcon*> build_status_icon(TrayIconSpec spec) {
  auto pixbuf = decode_tray_image(spec.png);
  if (!pixbuf) return make_error(pixbuf.error());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(*pixbuf);
  // The icon holds its own reference to the image, so ours is dropped here, before the null check,
  // and both outcomes release it.
  g_object_unref(*pixbuf);
  if (!icon) return make_error("cannot create the tray icon");
  gtk_status_icon_set_name(icon, spec.id.c_str());
  gtk_status_icon_set_title(icon, spec.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, spec.tooltip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS

  auto owned = std::make_unique<StatusIcon>(std::move(spec), icon);
  // Moving the unique_ptr into the list does not move the object, so this address stays right for
  // the handlers.
  StatusIcon* raw = owned.get();
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), raw);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), raw);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     static_cast<StatusIcon*>(self)->popup_menu();
                   }),
                   raw);
  return static_cast<TrayIcon*>(keep_icon(std::move(owned)));
}

bool xembed_host_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  // On a display such as Wayland there is no X selection to ask about.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // An XEmbed tray owns a selection named after its screen, "_NET_SYSTEM_TRAY_S0" for screen 0; no
  // owner means no tray.
  std::string name =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), x11::kFalse)) != x11::kNone;
#else
  return false;
#endif
}

// Asks the session bus whether the watcher's name has an owner. The call blocks for up to 2000 ms,
// and a missing bus or a failed call counts as no watcher.
bool status_notifier_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace

// On success the caller owns the returned image and must unref it.
Result<GdkPixbuf*> decode_tray_image(const std::string& png) {
  // The stream reads the string's bytes in place, without a copy, so `png` must stay unchanged
  // until the stream is released.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &err);
  g_object_unref(stream);
  if (!pixbuf) {
    std::string message =
        std::string("cannot decode the tray image: ") + (err ? err->message : "unknown format");
    if (err) g_error_free(err);
    return make_error(message);
  }
  return pixbuf;
}

// Takes ownership and returns a pointer that stays valid as long as the icon is in the list.
MenuIcon* keep_icon(std::unique_ptr<MenuIcon> icon) {
  std::lock_guard lock(g_icons_mutex);
  g_icons.push_back(std::move(icon));
  return g_icons.back().get();
}

// XEmbed wins when both hosts exist, and finding it spares the blocking bus call.
TrayHost tray_host() {
  if (xembed_host_present()) return TrayHost::kXEmbed;
  if (status_notifier_watcher_present()) return TrayHost::kStatusNotifier;
  return TrayHost::kNone;
}

Result<TrayIcon*> build_tray_icon(TrayIconSpec spec, TrayHost host) {
  if (spec.id.empty()) return make_error("a tray icon needs an id");
  // Ids must be unique, because tray_icon_by_id() returns the first match.
  if (tray_icon_by_id(spec.id)) return make_error("a tray icon with the id " + spec.id + " exists");
  if (host == TrayHost::kStatusNotifier) {
    auto icon = build_status_notifier_icon(std::move(spec));
    if (!icon) return make_error(icon.error());
    return static_cast<TrayIcon*>(*icon);
  }
  // Without any host the status icon waits for an XEmbed host to appear.
  return build_status_icon(std::move(spec));
}

TrayIcon* tray_icon_by_id(std::string_view id) {
  // The lock covers the search alone; the icon behind the returned pointer is used without it.
  std::lock_guard lock(g_icons_mutex);
  for (auto& icon : g_icons) {
    if (icon->id() == id) return icon.get();
  }
  return nullptr;
}

}  // namespace halvo::fw
