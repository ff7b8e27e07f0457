/*
 * Builds a GTK program whose windows are web views, and carries calls and events between their
 * pages and native code. Builder::build starts GTK, creates the one GtkApp, then runs plugins and
 * setup, which may open windows; run() then holds the event loop until exit(). A page's call
 * arrives through on_script_message, is checked in handle_call and goes to the command handler,
 * whose answer travels back through a Responder from whichever thread gives it. Events go the
 * other way, as scripts evaluated in the pages. Widgets belong to the event-loop thread, so
 * exit(), event delivery and bridge replies hop there through run_on_main.
 */
#include "framework/gtk_app.h"

#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macro would hide our result type.
#undef Status
#endif

#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "framework/args.h"
#include "framework/bridge_protocol.h"
#include "framework/dirs.h"
#include "halvo_origins.h"

namespace halvo::fw {

namespace json = boost::json;

namespace {

// Runs `fn` on the event-loop thread: at once when called there, else queued.
void run_on_main(std::function<void()> fn) {
  // The C callback carries a single pointer, so the function moves to the heap. The destroy
  // notifier frees it after the call, whether it ran at once or from the queue.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the call one-shot; returning G_SOURCE_CONTINUE would run the function again and
        // again.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// GDK reports geometry in application pixels, while Monitor holds device pixels. At scale 2 a
// monitor at x 1920 with width 1920 becomes x 3840 and width 3840. Sizes are clamped at 0 before
// the cast, since a negative int would turn into a huge unsigned value.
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

// The single application, not owned here: build() sets it and refuses a second one while it is
// set, ~GtkApp clears it, and on_script_message finds the application through it.
GtkApp* g_app = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Responder

struct Responder::State {
  // A state has either a sink or the pair reply and js; answer() tests the sink first and
  // otherwise relies on both pointers being set.
  std::function<void(Result<json::value>)> sink;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  // Atomic because copies of a Responder share this state and may answer from different threads at
  // once.
  std::atomic<bool> answered{false};

  // The last Responder copy may be dropped on a worker thread, while the WebKit references have to
  // be released on the event-loop thread. The lambda therefore copies the raw pointers, as this
  // object is gone by the time a queued release runs.
  ~State() {
    if (!reply && !js) return;
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = js;
    auto release = [r, c] {
      if (r) webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      release();
    } else {
      run_on_main(release);
    }
  }
};

// Leaves reply and js null, so ~State returns early and neither answering nor destruction touches
// WebKit or the event loop.
Responder::Responder(std::function<void(Result<json::value>)> sink)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::answer(Result<json::value> result) const {
  // exchange() returns the previous value, so when two threads answer together exactly one sees
  // false and goes on; the other's result is dropped.
  if (!state_ || state_->answered.exchange(true)) return;
  // The sink runs directly on the answering thread, without a hop to the event loop.
  if (state_->sink) {
    state_->sink(std::move(result));
    return;
  }
  // Success and failure both reach the page as a string; the text itself tells them apart, so
  // WebKit's own error reply is not used.
  std::string text = result ? reply_ok(*result) : reply_error(result.error());
  // The queued closure holds its own share of the state, which keeps reply and js referenced even
  // if the last Responder goes away before it runs.
  auto state = state_;
  run_on_main([state, text = std::move(text)] {
    JSCValue* v = jsc_value_new_string(state->js, text.c_str());
    webkit_script_message_reply_return_value(state->reply, v);
    g_object_unref(v);
  });
}

// ---------------------------------------------------------------------------------------------
// Builder

Builder& Builder::plugin(std::string name, std::function<void(GtkApp&)> init) {
  // Plugins add up and keep their order, while a second invoke_handler() or setup() replaces the
  // first. An empty init is accepted and skipped by build().
  plugins_.emplace_back(std::move(name), std::move(init));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(std::function<Status(GtkApp&)> setup) {
  setup_ = std::move(setup);
  return *this;
}

Result<std::unique_ptr<GtkApp>> Builder::build(int argc, char** argv, Context context) {
  if (g_app) return make_error("the application is already built");
  // Without GL compositing the shared web process stays at about half its size (measured idle
  // with the four windows: some 95 MB against 210 MB); the interface needs none of it. A value
  // set in the environment is left as it is.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  int gargc = argc;
  char** gargv = argv;
  if (!gtk_init_check(&gargc, &gargv)) return make_error("cannot open the display");
  // The constructor is private and open to Builder as a friend, which std::make_unique is not,
  // hence the plain new. The command handler is moved out, so this builder no longer has it
  // afterwards.
  std::unique_ptr<GtkApp> app(new GtkApp(argc, argv, std::move(context), std::move(handler_)));
  // Set before plugins and setup run, because windows they create may already receive bridge
  // calls, which look the application up here.
  g_app = app.get();
  for (auto& [name, init] : plugins_) {
    if (init) init(*app);
  }
  if (setup_) {
    Status s = setup_(*app);
    // Returning here destroys the application, and its destructor clears g_app.
    if (!s) return make_error("setup failed: " + s.error());
  }
  return app;
}

// ---------------------------------------------------------------------------------------------
// GtkApp

GtkApp::GtkApp(int argc, char** argv, Context context, CommandHandler handler)
    : context_(std::move(context)), handler_(std::move(handler)) {
  // The strings are copied, so args() and restart() do not depend on the caller's array.
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  loop_ = g_main_loop_new(nullptr, FALSE);
  // At most four tasks run at a time; further ones wait in the pool's queue.
  pool_ = g_thread_pool_new(
      [](gpointer data, gpointer) {
        // Takes over the function allocated in spawn_task(), so it is freed also when the task
        // throws.
        std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
        // An exception must not unwind into GLib's C thread code, so a std::exception is logged
        // here and the worker carries on with the next task.
        try {
          (*task)();
        } catch (const std::exception& e) {
          std::cerr << "[HalvoPhone] task failed: " << e.what() << "\n";
        }
      },
      nullptr, 4, FALSE, nullptr);

  web_context_ = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAppScheme);
  // Registered in the constructor, before a window can exist, so the first page load already finds
  // the scheme. The lambda captures nothing because C takes a plain function pointer; the
  // application comes in as user data.
  webkit_web_context_register_uri_scheme(
      web_context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkApp*>(self)->serve_asset(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Lets WebKit treat pages of this scheme as a secure context, as it does https pages; the next
  // call lets requests to the scheme take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// run() ends the process with _exit and does not return to its caller, so this runs only when the
// object is dropped some other way, such as after a failed setup.
GtkApp::~GtkApp() { g_app = nullptr; }

// Maps the address to a path under kAssetRoot and looks it up in the embedded resources. A foreign
// origin, a path that maps to nothing, a missing bundle and an absent file all end in the same
// not-found error, so the request is always finished.
void GtkApp::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string resource;
  if (uri && is_app_origin(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string rel = asset_resource_path(path ? path : "/");
    if (!rel.empty()) resource = std::string(kAssetRoot) + rel;
  }
  GBytes* bytes = nullptr;
  if (!resource.empty() && context_.assets) {
    bytes = g_resource_lookup_data(context_.assets, resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                   nullptr);
  }
  if (!bytes) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // The type comes from the mapped resource path, not from the address the page asked for.
  webkit_uri_scheme_response_set_content_type(response, mime_type_for(resource).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The stream and the response hold their own references to what they still need; these calls
  // drop the local ones.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Result<GtkAppWindow*> GtkApp::create_window(const WindowSpec& spec) {
  if (spec.label.empty()) return make_error("a window needs a label");
  // get_window() skips destroyed windows, so a label can be used again once its window is gone. A
  // close handler set under that label then applies to the new window too.
  if (get_window(spec.label)) return make_error("a window labelled " + spec.label + " exists");
  auto window = std::make_unique<GtkAppWindow>(*this, spec);
  // A constructor has no return value, so failure shows as null widgets.
  if (!window->gtk_window() || !window->webview()) {
    return make_error("cannot create the window " + spec.label);
  }
  GtkAppWindow* raw = window.get();
  // Stored only after construction, so the constructor's search for a related view sees earlier
  // windows alone. windows_ keeps ownership; callers get a plain pointer.
  windows_.push_back(std::move(window));
  Status loaded = raw->load();
  if (!loaded) return make_error(loaded.error());
  return raw;
}

WebKitWebView* GtkApp::webview(std::string_view label) {
  auto* w = static_cast<GtkAppWindow*>(get_window(label));
  return w ? w->webview() : nullptr;
}

// One handler per label, a later one replacing it; page-load handlers instead collect in a list.
// Neither needs the window to exist yet.
void GtkApp::on_close_requested(std::string_view label, std::function<void()> handler) {
  close_handlers_[std::string(label)] = std::move(handler);
}

void GtkApp::on_page_loaded(std::string_view label, std::function<void()> handler) {
  load_handlers_[std::string(label)].push_back(std::move(handler));
}

Window* GtkApp::get_window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->window_ && w->label() == label) return w.get();
  }
  return nullptr;
}

void GtkApp::forget_window(GtkAppWindow* window) {
  // The widgets are gone; the object stays so that pointers handed out earlier stay valid.
  window->window_ = nullptr;
  // With both pointers null, window methods return errors, get_window() no longer finds the label,
  // eval_in() passes the window over and new windows do not pick its view as related.
  window->view_ = nullptr;
}

// An empty label means each live window. The label and script are copied into the closure, because
// it may run after the caller has returned, and windows_ is walked on the event-loop thread.
void GtkApp::eval_in(std::string_view label, std::string script) {
  run_on_main([this, label = std::string(label), script = std::move(script)] {
    for (auto& w : windows_) {
      if (!w->view_) continue;
      if (!label.empty() && w->label() != label) continue;
      // Events carry data for our own pages only.
      const char* uri = webkit_web_view_get_uri(w->view_);
      if (!uri || !is_app_origin(uri)) continue;
      webkit_web_view_evaluate_javascript(w->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

Status GtkApp::emit(std::string_view event, const json::value& payload) {
  eval_in("", event_script(event, payload));
  return ok_status();
}

// The empty label is refused because eval_in() would take it as a broadcast. Success means the
// script was handed on: a label that matches no window also gives ok.
Status GtkApp::emit_to(std::string_view label, std::string_view event, const json::value& payload) {
  if (label.empty()) return make_error("no window label given");
  eval_in(label, event_script(event, payload));
  return ok_status();
}

void GtkApp::exit(int code) {
  // Stored before the quit is requested, so run() reads the new code once the loop ends.
  exit_code_ = code;
  run_on_main([this] { g_main_loop_quit(loop_); });
}

// Replaces the process image with the same executable and the original arguments; execv returns
// only on failure, so reaching the last line is the error case. Buffered stdio output would be
// lost with the old image, hence the flush first.
Status GtkApp::restart() {
  std::fflush(nullptr);
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());
  return make_error(std::strerror(errno));
}

Result<std::filesystem::path> GtkApp::resource_dir() const { return executable_dir(); }

Result<std::filesystem::path> GtkApp::app_data_dir() const {
  return app_data_dir_for(context_.config.identifier);
}

void GtkApp::spawn_task(std::function<void()> task) {
  // The pool passes on a bare pointer; the worker function set up in the constructor deletes it.
  g_thread_pool_push(pool_, new std::function<void()>(std::move(task)), nullptr);
}

void GtkApp::open_externally(const std::string& uri) {
  if (!may_open_externally(uri)) return;
  // The address is passed as one argument with no shell between, so characters such as & or ; in
  // it have no special meaning.
  const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, nullptr, &err)) {
    // Reports only that xdg-open could not be started; what it does with the address afterwards is
    // not observed.
    std::cerr << "[HalvoPhone] cannot open " << uri << ": " << (err ? err->message : "") << "\n";
    if (err) g_error_free(err);
  }
}

void GtkApp::run(std::function<void(AppHandle&, RunEvent)> on_event) {
  g_main_loop_run(loop_);
  if (on_event) on_event(*this, RunEvent::kExit);
  // _exit does not flush stdio buffers, so it has to be done by hand.
  std::fflush(nullptr);
  // The process ends here, without running static destructors under the windows' feet.
  ::_exit(exit_code_.load());
}

void GtkApp::handle_call(GtkAppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<Responder::State>();
  // The handler may answer long after this signal has returned, so the state takes its own
  // references to the reply and the context; ~State gives them back.
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder responder(state);

  // The address is read anew for each call, since the view may have moved to another page since
  // the last one.
  const char* uri = window.view_ ? webkit_web_view_get_uri(window.view_) : nullptr;
  if (!uri || !is_app_origin(uri)) {
    responder.reject("command bridge: calls are accepted only from the program's own pages");
    return;
  }
  if (!jsc_value_is_string(value)) {
    responder.reject("command bridge: malformed call");
    return;
  }
  char* text = jsc_value_to_string(value);
  // The nonce is the one this window's constructor put into its contract script, so a message is
  // parsed against the window it came from.
  auto call = parse_bridge_message(text ? text : "", window.nonce());
  g_free(text);
  if (!call) {
    responder.reject(call.error());
    return;
  }
  CommandCall c{call->command, std::move(call->args), window.label()};
  try {
    // The handler may copy the responder and answer later; its return value says only whether it
    // knows the command. If it has answered already, a reject here or in the catch below is
    // dropped by the answered flag.
    bool known = handler_ && handler_(*this, c, responder);
    if (!known) responder.reject(command_not_found_error(c.command));
  } catch (const std::exception& e) {
    responder.reject(std::string("command ") + c.command + " failed: " + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// GtkAppWindow

namespace {

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default.
// Navigations are judged before the request is sent, and the main frame once more when its
// response arrives.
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
      // Frames and subresources fall through to the default; only the document of the main frame
      // is held to main_frame_may_show().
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

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<GtkAppWindow*>(self);
  if (g_app) g_app->handle_call(*window, value, reply);
  // TRUE tells WebKit that the message is handled and the reply may come later, through the
  // reference taken in handle_call().
  return TRUE;
}

}  // namespace

GtkAppWindow::GtkAppWindow(GtkApp& app, const WindowSpec& spec)
    : app_(app), spec_(spec), nonce_(random_hex(16)) {
  // The scripts and the message handler are attached before the view is created, so they are in
  // place for its first page.
  content_ = webkit_user_content_manager_new();
  // The scripts, one of which carries the nonce, go only into pages under this origin and, by the
  // flag below, only into the top frame.
  std::string allow = std::string(kDesktopOrigins[0]) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  // The contract script is added first, ahead of the window's own initialisation scripts.
  add_script(contract_script(spec_.label, nonce_));
  for (const auto& s : spec_.init_scripts) add_script(s);
  std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(),
                                                                         nullptr);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);

  // Every window shares the first window's web process.
  WebKitWebView* related = nullptr;
  for (auto& w : app_.windows_) {
    if (w->view_) {
      related = w->view_;
      break;
    }
  }
  if (related) {
    // A view made with related-view takes its web context from that view and shares its process;
    // the first window has none to relate to and names the context itself.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                         "related-view", related, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                         "web-context", app_.web_context_, nullptr));
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto* me = static_cast<GtkAppWindow*>(self);
                     auto it = me->app_.load_handlers_.find(me->label());
                     if (it == me->app_.load_handlers_.end()) return;
                     // The list is moved out and its entry erased before the calls, so each
                     // handler runs once, and one that registers another for the same label adds
                     // it for the next load without disturbing this loop.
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
  // GTK sizes a window that cannot be resized by its content's request and ignores the default
  // size, so the size is requested on the view.
  if (!spec_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.width, spec_.height);
  if (spec_.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = spec_.min_size->first;
    geometry.min_height = spec_.min_size->second;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // Transparency needs an RGBA visual, a window that GTK does not paint and a clear page
  // background together. The visual has to be set before the window is realized below.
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
                     if (it != me->app_.close_handlers_.end() && it->second) it->second();
                     // FALSE lets GTK go on and destroy the window, which leads to the destroy
                     // handler below; the close handler cannot stop it.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* me = static_cast<GtkAppWindow*>(self);
                     me->app_.forget_window(me);
                   }),
                   this);
  // Creates the GDK window even when the spec keeps the window hidden, so outer_size() and
  // current_monitor() have something to ask.
  gtk_widget_realize(window_);
  if (spec_.visible) gtk_widget_show(window_);
}

GtkAppWindow::~GtkAppWindow() {
  if (content_) g_object_unref(content_);
}

Status GtkAppWindow::load() {
  if (!view_) return make_error("the window " + spec_.label + " has no web view");
  webkit_web_view_load_uri(view_, app_url(spec_.url).c_str());
  return ok_status();
}

int GtkAppWindow::scale() const {
  // At least 1, also for a window that is gone, so set_outer_position() can divide by it and
  // cursor_position() works without a window check.
  return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
}

// Returns from the calling method, so it fits those that return Status or Result. It has to come
// before the first use of window_.
#define HALVO_NEED_WINDOW() \
  if (!window_) return make_error("the window " + spec_.label + " is gone")

Status GtkAppWindow::unminimize() {
  HALVO_NEED_WINDOW();
  gtk_window_deiconify(GTK_WINDOW(window_));
  return ok_status();
}

Status GtkAppWindow::show() {
  HALVO_NEED_WINDOW();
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
  // Presenting also shows a hidden window and restores a minimised one.
  gtk_window_present(GTK_WINDOW(window_));
  return ok_status();
}

Result<bool> GtkAppWindow::is_visible() {
  HALVO_NEED_WINDOW();
  // This is GTK's visible flag, which stays set while the window is minimised or covered.
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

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
    // The walk leaves by break with its result in this flag, not by return, so the error trap is
    // popped on each path.
    bool ours = false;
    // A focus window of another client may go away under the walk.
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
    XGetInputFocus(display, &focus, &revert);
    // The focus may sit on a child of the toplevel (GDK's focus window).
    for (int depth = 0; depth < 8 && focus > PointerRoot; ++depth) {
      // Climbs from the focus window towards the root, at most eight levels. If the focus is on a
      // direct child of the toplevel, the first pass moves to its parent and the second matches.
      // None and PointerRoot name no window and end the loop.
      if (focus == GDK_WINDOW_XID(gdk)) {
        ours = true;
        break;
      }
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
    if (ours) return true;
  }
#endif
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
}

Result<PhysicalSize> GtkAppWindow::outer_size() {
  HALVO_NEED_WINDOW();
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return make_error("the window is not realized");
  GdkRectangle r{};
  // The extents include the window manager's frame. An 800 by 630 frame at scale 2 gives 1600 by
  // 1260.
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

// Asks the display and not the window, so it still answers after the window is gone; a display
// that names no primary monitor gives nullopt.
std::optional<Monitor> GtkAppWindow::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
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
  // Application pixels times this window's scale: 100.5 at scale 2 gives 201.
  return CursorPosition{x * s, y * s};
}

Status GtkAppWindow::set_outer_position(PhysicalPosition position) {
  HALVO_NEED_WINDOW();
  int s = scale();
  // The reverse of the scaling elsewhere: GTK wants whole application pixels, so a device position
  // of 101 at scale 2 becomes 50.
  gtk_window_move(GTK_WINDOW(window_), position.x / s, position.y / s);
  return ok_status();
}

Status GtkAppWindow::set_inner_size(double width, double height) {
  HALVO_NEED_WINDOW();
  // Written as a negated conjunction so that NaN, for which each comparison is false, is refused
  // too. The upper bound keeps the rounded value within int. The size is in application pixels,
  // unlike outer_size(): 599.5 becomes 600.
  if (!(width >= 1 && height >= 1 && width < 1e6 && height < 1e6)) {
    return make_error("invalid window size");
  }
  int w = static_cast<int>(std::lround(width));
  int h = static_cast<int>(std::lround(height));
  // A window that cannot be resized follows the view's size request, so the request set in the
  // constructor has to change along with it.
  if (!spec_.resizable && view_) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  return ok_status();
}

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
