/*
 * Dispatches a page's framework command by comparing its full name in one if chain. A branch pulls
 * its arguments out of the call's JSON, acts on the application, the window or the desktop, and
 * settles the Responder. The helpers report failure by throwing, and the handler at the end of
 * run_framework_command turns that into a rejection. Event names and addresses are checked before
 * they are passed on.
 */
#include "framework/framework_commands.h"

#include <gtk/gtk.h>

#include <atomic>
#include <regex>
#include <string>

#include "framework/app.h"
#include "framework/window.h"

namespace halvo::fw {

namespace json = boost::json;

namespace {

// A missing key and a value that is not text both come back as "", which is_event_name and
// may_open_address refuse.
std::string text_arg(const CommandCall& call, std::string_view key) {
  const json::value* v = call.args.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Returns a reference into the call's own arguments, so it is valid only as long as `call` is. The
// fallback null is static because a local one would be gone on return.
const json::value& value_arg(const CommandCall& call, std::string_view key) {
  static const json::value null_value;
  const json::value* v = call.args.if_contains(key);
  return v ? *v : null_value;
}

// The address travels as one argv entry with no shell in between, so characters such as & or ; in
// it are not interpreted. Success means only that xdg-open was started; its exit status is not
// seen.
void open_with_desktop(const std::string& address) {
  const gchar* argv[] = {"xdg-open", address.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, nullptr, &err)) {
    std::string why = err ? err->message : "";
    if (err) g_error_free(err);
    throw std::runtime_error("cannot open the address: " + why);
  }
}

// The native open dialog, for one or more files or one folder.
void open_dialog(GtkAppWindow& window, const json::value& options, const Responder& r) {
  // Null when the options are absent or not an object; both flags then read as false and a plain
  // single-file dialog opens.
  const json::object* o = options.if_object();
  auto flag = [&](std::string_view key) {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_bool() && v->get_bool();
  };
  bool directory = flag("directory");
  bool multiple = flag("multiple");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      directory ? "Select a folder" : "Select files", GTK_WINDOW(window.gtk_window()),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (const json::value* filters = o ? o->if_contains("filters") : nullptr;
      filters && filters->is_array()) {
    for (const json::value& f : filters->get_array()) {
      const json::object* fo = f.if_object();
      if (!fo) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      const json::value* name = fo->if_contains("name");
      gtk_file_filter_set_name(filter, name && name->is_string() ? name->get_string().c_str() : "");
      if (const json::value* exts = fo->if_contains("extensions"); exts && exts->is_array()) {
        for (const json::value& e : exts->get_array()) {
          if (!e.is_string()) continue;
          // Extensions come without the dot: "png" becomes the pattern "*.png".
          gtk_file_filter_add_pattern(filter, ("*." + std::string(e.get_string())).c_str());
        }
      }
      // The chooser takes over the filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
  }
  // Stays null when the user cancels, so a cancelled dialog resolves instead of being rejected.
  json::value answer = nullptr;
  // Runs a nested main loop until the user is done, so other events are still dispatched while
  // this call waits.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json::array paths;
    for (GSList* f = files; f; f = f->next) {
      // The path is copied into the JSON array before its string is freed; the caller owns both
      // the list and its strings.
      paths.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // The request decides the shape of the answer, not the number of files: with `multiple` one
    // file still gives ["/a"], without it the plain "/a".
    if (multiple) {
      answer = std::move(paths);
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  g_object_unref(dialog);
  r.resolve(std::move(answer));
}

void start_dragging(GtkAppWindow& window) {
  GtkWidget* w = window.gtk_window();
  GdkDisplay* display = gtk_widget_get_display(w);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) throw std::runtime_error("no pointer");
  gint x = 0, y = 0;
  // Yields root-window coordinates, which is what the move drag expects; the 1 passed below is the
  // mouse button.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w), 1, x, y, GDK_CURRENT_TIME);
}

void toggle_maximize(GtkAppWindow& window) {
  GtkWindow* w = GTK_WINDOW(window.gtk_window());
  if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else {
    gtk_window_maximize(w);
  }
}

// Bridges Status to the exception style used here: an error is thrown for run_framework_command to
// catch, and success becomes the null that is resolved.
json::value status_answer(const Status& s) {
  if (!s) throw std::runtime_error(s.error());
  return nullptr;
}

// Shared by all windows, and atomic, so two listen calls cannot draw the same id.
std::atomic<uint64_t> g_next_listener{1};

}  // namespace

bool may_open_address(std::string_view address) {
  static const std::regex kOpenable(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(address.begin(), address.end(), kOpenable);
}

bool is_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // Compared byte by byte against ASCII ranges, so the locale plays no part and any UTF-8 letter
  // outside ASCII is refused.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void run_framework_command(GtkApp& app, GtkAppWindow& window, const CommandCall& call,
                           const Responder& r) {
  const std::string& c = call.command;
  const AppConfig& config = app.config();
  auto event_arg = [&] {
    std::string event = text_arg(call, "event");
    if (!is_event_name(event)) throw std::runtime_error("invalid event name: " + event.substr(0, 64));
    return event;
  };
  try {
    if (c == "plugin:event|listen") {
      std::string event = event_arg();
      // The id is handed over before event_listened runs, so the answer precedes whatever that
      // call sets off.
      r.resolve(static_cast<uint64_t>(g_next_listener.fetch_add(1)));
      app.event_listened(window.label(), event);
    } else if (c == "plugin:event|unlisten") {
      r.resolve(nullptr);
    } else if (c == "plugin:event|emit") {
      r.resolve(status_answer(app.emit(event_arg(), value_arg(call, "payload"))));
    } else if (c == "plugin:event|emit_to") {
      std::string event = event_arg();
      std::string target = text_arg(call, "target");
      // The target may be plain text or an object such as {"label":"main"}; if it is neither,
      // emit_to receives an empty string.
      if (target.empty()) {
        if (const json::object* t = value_arg(call, "target").if_object()) {
          if (const json::value* l = t->if_contains("label"); l && l->is_string()) {
            target = std::string(l->get_string());
          }
        }
      }
      r.resolve(status_answer(app.emit_to(target, event, value_arg(call, "payload"))));
    } else if (c == "plugin:shell|open") {
      std::string address = text_arg(call, "path");
      if (!may_open_address(address)) {
        // Rejected directly, since a throw would have the command name put in front a second time
        // below.
        r.reject("plugin:shell|open: not allowed to open " + address.substr(0, 120));
        return;
      }
      open_with_desktop(address);
      r.resolve(nullptr);
    } else if (c == "plugin:dialog|open") {
      // The dialog function settles `r` itself, so nothing is resolved here.
      open_dialog(window, value_arg(call, "options"), r);
    } else if (c == "plugin:window|start_dragging") {
      start_dragging(window);
      r.resolve(nullptr);
    } else if (c == "plugin:window|internal_toggle_maximize") {
      toggle_maximize(window);
      r.resolve(nullptr);
    } else if (c == "plugin:window|show") {
      r.resolve(status_answer(window.show()));
    } else if (c == "plugin:window|hide") {
      r.resolve(status_answer(window.hide()));
    } else if (c == "plugin:window|set_focus") {
      r.resolve(status_answer(window.set_focus()));
    } else if (c == "plugin:window|close") {
      // Only asks for the close, as the title bar button would; a delete-event handler can still
      // keep the window open.
      gtk_window_close(GTK_WINDOW(window.gtk_window()));
      r.resolve(nullptr);
    } else if (c == "plugin:window|is_visible") {
      auto v = window.is_visible();
      if (!v) throw std::runtime_error(v.error());
      r.resolve(*v);
    } else if (c == "plugin:app|name") {
      r.resolve(json::value(config.product_name));
    } else if (c == "plugin:app|version") {
      r.resolve(json::value(config.version));
    } else if (c == "plugin:app|identifier") {
      r.resolve(json::value(config.identifier));
    } else if (c == "plugin:process|exit") {
      const json::value& code = value_arg(call, "code");
      // A missing or non-integer code counts as 0.
      app.exit(code.is_int64() ? static_cast<int>(code.get_int64()) : 0);
      r.resolve(nullptr);
    } else if (c == "plugin:process|restart") {
      r.resolve(status_answer(app.restart()));
    } else if (c == "plugin:deep-link|get_current") {
      r.resolve(nullptr);
    } else {
      r.reject("Command " + c + " is not available in this program");
    }
  } catch (const std::exception& e) {
    r.reject(c + ": " + e.what());
  }
}

}  // namespace halvo::fw
