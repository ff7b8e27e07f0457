// Inside the tray library: what the two kinds of tray icon share, the spec and its GTK menu.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string_view>

#include "tray/status_icon.h"

namespace halvo::fw {

class MenuIcon : public TrayIcon {
 public:
  // Builds the menu of `spec` (none when the spec has no entries); activating an item calls
  // the spec's menu handler with its id.
  explicit MenuIcon(TrayIconSpec spec);
  ~MenuIcon() override;
  MenuIcon(const MenuIcon&) = delete;
  MenuIcon& operator=(const MenuIcon&) = delete;
  const std::string& id() const override { return spec_.id; }

  const TrayIconSpec& spec() const { return spec_; }
  GtkWidget* menu() const { return menu_; }
  // The menu item of an entry, nullptr when there is none.
  GtkWidget* item(std::string_view entry_id) const;

 private:
  TrayIconSpec spec_;
  GtkWidget* menu_ = nullptr;
};

// The icon's image; the caller owns the reference.
Result<GdkPixbuf*> decode_tray_image(const std::string& png);

// The icon on a StatusNotifier host (a tray over D-Bus). It has the same menu; the host
// reports no clicks on the icon itself and no place, so rect() knows nothing.
Result<MenuIcon*> build_status_notifier_icon(TrayIconSpec spec);

// Keeps an icon for the life of the process; tray_icon_by_id finds it.
MenuIcon* keep_icon(std::unique_ptr<MenuIcon> icon);

}  // namespace halvo::fw
