// One window of the application: a GTK toplevel holding a web view of our own pages, with the
// bridge's contract and the window's initialisation scripts injected, the navigation policy,
// and what the shell asks of a window (show, hide, focus, size, place, monitors).
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app_handle.h"

namespace halvo::fw {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // relative to the embedded interface
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  std::vector<std::string> init_scripts;  // top frame, before the page's own scripts
  // A hidden window's page waits until the first window's page has loaded (or the window is
  // shown), so that it does not compete with the start of the window the user sees.
  bool load_after_first = false;
};

class GtkApp;

// Lives as long as the application; its GTK signal handlers are disconnected when it goes.
class GtkAppWindow : public Window {
 public:
  GtkAppWindow(GtkApp& app, const WindowSpec& spec);
  ~GtkAppWindow() override;
  GtkAppWindow(const GtkAppWindow&) = delete;
  GtkAppWindow& operator=(const GtkAppWindow&) = delete;
  const std::string& label() const override { return spec_.label; }
  Status unminimize() override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<PhysicalSize> outer_size() override;
  std::optional<Monitor> current_monitor() override;
  std::optional<Monitor> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<CursorPosition> cursor_position() override;
  Status set_outer_position(PhysicalPosition position) override;
  Status set_inner_size(double width, double height) override;
  Status set_visible_on_all_workspaces(bool on) override;

  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* webview() const { return view_; }
  const std::string& nonce() const { return nonce_; }
  Status load();
  bool loaded() const { return loaded_; }

 private:
  friend class GtkApp;
  int scale() const;
  GtkApp& app_;
  WindowSpec spec_;
  std::string nonce_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool loaded_ = false;
};

}  // namespace halvo::fw
