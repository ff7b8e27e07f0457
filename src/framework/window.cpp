/*
 * Puts a WebKit view into a GTK window and turns the program's window requests into GTK calls. The
 * constructor builds the content manager, the view and the window in that order and connects their
 * signals with a plain pointer to this object, which the destructor disconnects. Messages from the
 * page go to the app, while navigations and permission requests are settled here by the shared
 * rules. Construction loads no page: load does, called directly or by the first show or set_focus.
 */
#include "framework/window.h"

#include <unistd.h>

#include <cmath>
#include <iostream>

#include "framework/app.h"
#include "framework/asset_scheme.h"
#include "framework/bridge.h"
#include "framework/navigation.h"
#include "framework/permissions.h"
#include "framework/random.h"
#include "framework/start_log.h"
#include "framework/x11.h"
#include "halvo_origins.h"

namespace halvo::fw {

namespace {

// Turns GDK's logical units into physical pixels: at scale 2, a 1920 by 1080 monitor at x 1920
// becomes 3840 by 2160 at x 3840. Sizes are held at 0 or above before the cast, since a negative
// value would become a huge unsigned one.
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  if (s < 1) s = 1;
  Monitor out;
  out.x = g.x * s;
  out.y = g.y * s;
  out.width = static_cast<uint32_t>(std::max(0, g.width * s));
  out.height = static_cast<uint32_t>(std::max(0, g.height * s));
  out.scale = s;
  return out;
}

// TRUE tells WebKit that the decision is made here, FALSE leaves it to WebKit's default. A
// main-frame page is judged twice: as a navigation, when its frame is not known, and again when
// its response arrives.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      std::string uri =
          webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
      bool gesture = webkit_navigation_action_is_user_gesture(action);
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No new windows: web addresses the user asked for go to the desktop's handler.
        if (gesture) GtkApp::open_externally(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // Frames cannot be told apart here; the response check below keeps the main frame in.
      switch (classify_navigation(uri, gesture, /*top_level=*/false)) {
        case NavigationVerdict::kAllow:
          webkit_policy_decision_use(decision);
          break;
        case NavigationVerdict::kOpenExternally:
          GtkApp::open_externally(uri);
          webkit_policy_decision_ignore(decision);
          break;
        case NavigationVerdict::kBlock:
          std::cerr << "[HalvoPhone] navigation blocked: " << uri << "\n";
          webkit_policy_decision_ignore(decision);
          break;
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Sub-frame documents and other resources skip this check and get the default decision.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        const char* uri = webkit_uri_request_get_uri(request);
        if (!uri || !main_frame_may_show(uri)) {
          std::cerr << "[HalvoPhone] navigation blocked: " << (uri ? uri : "") << "\n";
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Screen capture arrives as a user-media request too, so it has to be told apart before the rest
// counts as camera or microphone.
PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return PermissionKind::kOther;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  if (webkit_user_media_permission_is_for_display_device(media)) {
    return PermissionKind::kScreenCapture;
  }
  return PermissionKind::kCameraOrMicrophone;
}

const char* load_event_name(WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      return "started";
    case WEBKIT_LOAD_REDIRECTED:
      return "redirected";
    case WEBKIT_LOAD_COMMITTED:
      return "committed";
    case WEBKIT_LOAD_FINISHED:
      return "finished";
  }
  // Reached only for a value the switch does not name.
  return "changed";
}

}  // namespace

GtkAppWindow::GtkAppWindow(GtkApp& app, const WindowSpec& spec)
    : app_(app), spec_(spec), nonce_(random_hex(16)) {
  content_ = webkit_user_content_manager_new();
  std::string allow = std::string(kDesktopOrigins[0]) + "/*";
  std::string dev = development_origin();
  // Without a development server the first pattern simply stands in the list twice.
  std::string allow_dev = dev.empty() ? allow : dev + "/*";
  const gchar* allow_list[] = {allow.c_str(), allow_dev.c_str(), nullptr};
  auto add_script = [&](const std::string& source) {
    // The script runs in the top frame only, on pages matching the allow list, and before the
    // page's own scripts. A sub-frame therefore does not get the contract script made with this
    // window's nonce.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    // The manager holds its own reference, so ours is given back.
    webkit_user_script_unref(script);
  };
  // Added first, so that the window's own init scripts run after it.
  add_script(contract_script(spec_.label, nonce_));
  for (const auto& s : spec_.init_scripts) add_script(s);
  std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(),
                                                                         nullptr);
  // The signal's detail must be the very name registered above, or no message reaches the
  // callback.
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     auto* me = static_cast<GtkAppWindow*>(self);
                     me->app_.handle_call(*me, value, reply);
                     return TRUE;
                   }),
                   this);

  // Every window shares the first window's web process.
  WebKitWebView* related = nullptr;
  for (auto& w : app_.windows_) {
    if (w->view_) {
      related = w->view_;
      break;
    }
  }
  // The assistant speaks unprompted: its pages may play sound without a gesture.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // A related view takes its web context from the view it is related to, so the context is passed
  // only for the first one. These properties can be set only while the view is being created.
  if (related) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                         "related-view", related, "website-policies", policies,
                                         nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                         "web-context", app_.web_context_, "website-policies",
                                         policies, nullptr));
  }
  g_object_unref(policies);
  // Pages need this setting to ask for camera or microphone at all; each such request still goes
  // through the permission handler below.
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view_), TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request,
                                  gpointer self) -> gboolean {
                     auto* me = static_cast<GtkAppWindow*>(self);
                     // The address shown at the time of the request counts; a missing one is
                     // passed on as empty text.
                     const char* uri = webkit_web_view_get_uri(view);
                     PermissionKind kind = permission_kind(request);
                     if (may_grant_permission(kind, me->label(), uri ? uri : "")) {
                       webkit_permission_request_allow(request);
                     } else {
                       std::cerr << "[HalvoPhone] permission request denied in window "
                                 << me->label() << ": " << G_OBJECT_TYPE_NAME(request) << "\n";
                       webkit_permission_request_deny(request);
                     }
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* me = static_cast<GtkAppWindow*>(self);
                     log_start_moment("page " + me->label() + " " + load_event_name(event));
                     // Each load event is offered to the start log, but only a finished load goes
                     // on to the waiting windows and handlers.
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     me->app_.load_waiting_windows();
                     auto it = me->app_.load_handlers_.find(me->label());
                     if (it == me->app_.load_handlers_.end()) return;
                     // The list is moved out and its entry erased before the handlers run. Each
                     // thus runs once, and a handler may register a new one for the same label
                     // without changing the list being walked.
                     auto handlers = std::move(it->second);
                     me->app_.load_handlers_.erase(it);
                     for (auto& h : handlers) h();
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, spec_.title.c_str());
  gtk_window_set_default_size(w, spec_.width, spec_.height);
  gtk_window_set_decorated(w, spec_.decorations);
  gtk_window_set_keep_above(w, spec_.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, spec_.skip_taskbar);
  gtk_window_set_resizable(w, spec_.resizable);
  // GTK sizes a window that cannot be resized by what its content requests, not by the default
  // size, so the view has to request the size itself.
  if (!spec_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.width, spec_.height);
  if (spec_.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = spec_.min_size->first;
    geometry.min_height = spec_.min_size->second;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // Transparency takes three things: a visual with an alpha channel, a window whose background GTK
  // does not paint, and a web view with a clear background. The visual must be set before the
  // window is realized further down.
  if (spec_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* me = static_cast<GtkAppWindow*>(self);
                     auto it = me->app_.close_handlers_.find(me->label());
                     // A handler that returns true keeps the window open. With no handler, an
                     // empty one or a false answer, GTK goes on to destroy the window, which
                     // raises the destroy signal below.
                     if (it != me->app_.close_handlers_.end() && it->second && it->second()) {
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* me = static_cast<GtkAppWindow*>(self);
                     me->app_.forget_window(me);
                   }),
                   this);
  // Creates the GDK window even if the window starts hidden, so that outer_size and
  // current_monitor have one to ask before the first show.
  gtk_widget_realize(window_);
  if (spec_.visible) gtk_widget_show(window_);
}

GtkAppWindow::~GtkAppWindow() {
  // The web view holds the content manager too, so the handlers could outlive this object.
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  // Disconnecting by data removes each handler that was connected with this object as its
  // argument, so a new signal needs no extra line here if it passes this.
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

Status GtkAppWindow::load() {
  if (!view_) return make_error("the window " + spec_.label + " has no web view");
  // Set as soon as a load is requested, whatever becomes of it, so that show and set_focus do not
  // request the page again. A direct call of load always does.
  loaded_ = true;
  log_start_moment("page " + spec_.label + " requested");
  webkit_web_view_load_uri(view_, app_url(spec_.url).c_str());
  return ok_status();
}

// Never below 1, even without a window, because set_outer_position divides by it.
int GtkAppWindow::scale() const {
  return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
}

// Returns from the method that uses it, so it fits only methods whose result can hold an error,
// and it must stand before the first use of window_.
#define HALVO_NEED_WINDOW() \
  if (!window_) return make_error("the window " + spec_.label + " is gone")

Status GtkAppWindow::unminimize() {
  HALVO_NEED_WINDOW();
  gtk_window_deiconify(GTK_WINDOW(window_));
  return ok_status();
}

Status GtkAppWindow::show() {
  HALVO_NEED_WINDOW();
  // A window not loaded so far gets its page on first showing. The result of the load is dropped:
  // the window is shown either way.
  if (!loaded_) (void)load();
  gtk_widget_show(window_);
  return ok_status();
}

Status GtkAppWindow::hide() {
  HALVO_NEED_WINDOW();
  gtk_widget_hide(window_);
  return ok_status();
}

Status GtkAppWindow::set_focus() {
  HALVO_NEED_WINDOW();
  // Presenting also shows a hidden window, so the page may have to be loaded here as well.
  if (!loaded_) (void)load();
  gtk_window_present(GTK_WINDOW(window_));
  return ok_status();
}

Result<bool> GtkAppWindow::is_visible() {
  HALVO_NEED_WINDOW();
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

// On X11 the server's answer can only turn the result into true; in all other cases GTK's own
// state decides.
Result<bool> GtkAppWindow::is_focused() {
  HALVO_NEED_WINDOW();
#ifdef GDK_WINDOWING_X11
  // While a global shortcut's key grab is active GTK counts the window as unfocused; the X
  // server's input focus still names it.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && GDK_IS_X11_WINDOW(gdk) && gtk_widget_get_visible(window_)) {
    ::Window focus = 0;
    int revert = 0;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    bool ours = false;
    // A focus window of another client may go away under the walk.
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
    // From the focus window the walk climbs parent by parent until it meets our toplevel, the root
    // window, a failed query or the limit of 8 steps. None (0) and PointerRoot (1) name no real
    // window, so the loop does not start for them.
    XGetInputFocus(display, &focus, &revert);
    // The focus may sit on a child of the toplevel (GDK's focus window).
    for (int depth = 0; depth < 8 && focus > PointerRoot; ++depth) {
      if (focus == GDK_WINDOW_XID(gdk)) {
        ours = true;
        break;
      }
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
      // Only the parent is wanted, but Xlib allocates the child list as well and leaves freeing it
      // to the caller.
      if (children) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    // Every way out of the loop is a break, so the pop always matches the push. Errors caught in
    // between are dropped.
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
    if (ours) return true;
  }
#endif
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
}

// Measures the frame, including borders and title bar drawn by the window manager, in physical
// pixels. At scale 2, a frame of 400 by 300 gives 800 by 600.
Result<PhysicalSize> GtkAppWindow::outer_size() {
  HALVO_NEED_WINDOW();
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return make_error("the window is not realized");
  GdkRectangle r{};
  gdk_window_get_frame_extents(gdk, &r);
  int s = scale();
  return PhysicalSize{static_cast<uint32_t>(std::max(0, r.width * s)),
                      static_cast<uint32_t>(std::max(0, r.height * s))};
}

std::optional<Monitor> GtkAppWindow::current_monitor() {
  if (!window_) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!m) return std::nullopt;
  return to_monitor(m);
}

std::optional<Monitor> GtkAppWindow::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Not every desktop names a primary monitor, so callers have to expect an empty result.
  if (!m) return std::nullopt;
  return to_monitor(m);
}

Result<std::vector<Monitor>> GtkAppWindow::available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return make_error("no display");
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(to_monitor(m));
  }
  return out;
}

Result<CursorPosition> GtkAppWindow::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return make_error("no display");
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return make_error("no pointer");
  double x = 0, y = 0;
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  int s = scale();
  // The position is multiplied by this window's scale, whichever monitor the pointer is on: at
  // scale 2, 10.5 becomes 21.
  return CursorPosition{x * s, y * s};
}

Status GtkAppWindow::set_outer_position(PhysicalPosition position) {
  HALVO_NEED_WINDOW();
  int s = scale();
  // Converts physical pixels back to GTK's units. The division drops the remainder: at scale 2, x
  // 101 moves the window to 50, which is physical 100.
  gtk_window_move(GTK_WINDOW(window_), position.x / s, position.y / s);
  return ok_status();
}

// Width and height are in GTK's logical units and no scale is applied, unlike the physical pixels
// that outer_size returns.
Status GtkAppWindow::set_inner_size(double width, double height) {
  HALVO_NEED_WINDOW();
  // Asked as the negation of the valid range because NaN fails every comparison and is refused
  // this way too. The upper limit keeps the rounded values within int; 799.5 becomes 800.
  if (!(width >= 1 && height >= 1 && width < 1e6 && height < 1e6)) {
    return make_error("invalid window size");
  }
  int w = static_cast<int>(std::lround(width));
  int h = static_cast<int>(std::lround(height));
  // In a fixed-size window the view's size request sets the size, as in the constructor, so it has
  // to change along with the window.
  if (!spec_.resizable && view_) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  return ok_status();
}

// Only asks the window manager, so success means that the request was made, not that the window
// already shows on every workspace.
Status GtkAppWindow::set_visible_on_all_workspaces(bool on) {
  HALVO_NEED_WINDOW();
  if (on) {
    gtk_window_stick(GTK_WINDOW(window_));
  } else {
    gtk_window_unstick(GTK_WINDOW(window_));
  }
  return ok_status();
}

}  // namespace halvo::fw
