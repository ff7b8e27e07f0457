/*
 * Builds the GTK application, keeps its windows and carries events, tasks, exit and restart.
 * Builder::build initialises GTK, constructs the GtkApp, runs the plugins and then the setup
 * function; run() then holds the event loop until exit() makes it quit, and ends the process.
 * Scripts for the pages go through run_on_main, so emitting threads leave the widgets alone.
 * Windows stay in windows_ after their widgets are gone, with null pointers that lookups and
 * script delivery test for.
 */
#include "framework/app.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "framework/asset_scheme.h"
#include "framework/dirs.h"
#include "framework/navigation.h"
#include "framework/start_log.h"
#include "framework/web_processes.h"

namespace halvo::fw {

namespace json = boost::json;

namespace {

// Set by Builder::build and cleared by the GtkApp destructor; while it is set, another build is
// refused.
GtkApp* g_app = nullptr;

// How long the web processes get to end on their own at exit.
constexpr std::chrono::milliseconds kWebProcessGrace{1000};

}  // namespace

// The function is moved to the heap because a queued call outlives this frame. GLib calls the
// second lambda once the first is done, which frees it in the immediate and the queued case alike.
void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes this a single call; continuing would run the function again.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---------------------------------------------------------------------------------------------
// Builder

Builder& Builder::plugin(std::string name, std::function<void(GtkApp&)> init) {
  // Only stored here; build runs the functions in the order they were added.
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

// Consumes the stored handler and context. If setup fails, the unique_ptr destroys the
// application, and its destructor clears g_app again.
Result<std::unique_ptr<GtkApp>> Builder::build(int argc, char** argv, Context context) {
  if (g_app) return make_error("the application is already built");
  // Without GL compositing the shared web process stays at about half its size (measured idle
  // with the four windows: some 95 MB against 210 MB); the interface needs none of it. A value
  // set in the environment is left as it is.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  int gargc = argc;
  char** gargv = argv;
  if (!gtk_init_check(&gargc, &gargv)) return make_error("cannot open the display");
  log_start_moment("GTK ready");
  std::unique_ptr<GtkApp> app(new GtkApp(argc, argv, std::move(context), std::move(handler_)));
  // Set before plugins and setup run, so a build started from inside one of them is refused too.
  g_app = app.get();
  for (auto& [name, init] : plugins_) {
    // A plugin may be added by name alone, which leaves its function empty.
    if (init) init(*app);
  }
  if (setup_) {
    Status s = setup_(*app);
    if (!s) return make_error("setup failed: " + s.error());
  }
  // The shell may leave part of its set-up for later and log its own "setup done".
  log_start_moment("setup returned");
  return app;
}

// ---------------------------------------------------------------------------------------------
// GtkApp

GtkApp::GtkApp(int argc, char** argv, Context context, CommandHandler handler)
    : context_(std::move(context)), handler_(std::move(handler)) {
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Up to four shared worker threads take the heap functions pushed by spawn_task. The unique_ptr
  // owns the task from its first line, so it is freed even when it throws.
  pool_ = g_thread_pool_new(
      [](gpointer data, gpointer) {
        std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
        try {
          (*task)();
        } catch (const std::exception& e) {
          // An exception that left the worker function would end the whole program, so it is
          // logged and the worker goes on to the next task.
          std::cerr << "[HalvoPhone] task failed: " << e.what() << "\n";
        }
      },
      nullptr, 4, FALSE, nullptr);

  web_context_ = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Done in the constructor, before a window can exist, so the first page load already finds the
  // scheme.
  register_asset_scheme(web_context_, context_.assets, context_.page_policy,
                        context_.canvas_policy);
  g_signal_connect(web_context_, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) {
                     log_start_moment("web process launched");
                   }),
                   nullptr);
  log_start_moment("web context ready");
}

GtkApp::~GtkApp() { g_app = nullptr; }

// Labels are unique among the live windows. The application owns the window and the caller gets a
// borrowed pointer, which holds because windows_ stores unique_ptrs: growing the vector moves the
// pointers, not the windows.
Result<GtkAppWindow*> GtkApp::create_window(const WindowSpec& spec) {
  if (spec.label.empty()) return make_error("a window needs a label");
  if (get_window(spec.label)) return make_error("a window labelled " + spec.label + " exists");
  auto window = std::make_unique<GtkAppWindow>(*this, spec);
  // A constructor cannot return an error, so missing widgets are the sign of failure; the window
  // is dropped before it enters the list.
  if (!window->gtk_window() || !window->webview()) {
    return make_error("cannot create the window " + spec.label);
  }
  GtkAppWindow* raw = window.get();
  windows_.push_back(std::move(window));
  // Taken after the insertion, so size 1 means this window. Closed windows keep their entry and
  // still count.
  const bool first = windows_.size() == 1;
  log_start_moment("window " + spec.label + " created");
  // A second window with load_after_first comes back unloaded while the first page is still
  // loading; load_waiting_windows loads it later. Once that has happened, such windows load at
  // once.
  if (spec.load_after_first && !first && !first_page_loaded_) return raw;
  Status loaded = raw->load();
  if (!loaded) return make_error(loaded.error());
  return raw;
}

// Works once: the flag is raised before the loop, so a repeated call returns immediately.
void GtkApp::load_waiting_windows() {
  if (first_page_loaded_) return;
  first_page_loaded_ = true;
  for (auto& w : windows_) {
    // Skips closed windows and those already loaded. A failed load is ignored so that the
    // remaining windows still get theirs.
    if (w->view_ && !w->loaded()) (void)w->load();
  }
}

WebKitWebView* GtkApp::webview(std::string_view label) {
  // The downcast holds because get_window returns only elements of windows_, which are
  // GtkAppWindow objects.
  auto* w = static_cast<GtkAppWindow*>(get_window(label));
  return w ? w->webview() : nullptr;
}

void GtkApp::on_close_requested(std::string_view label, std::function<bool()> handler) {
  // One handler per label: a later registration replaces the earlier one, whereas load and listen
  // handlers accumulate.
  close_handlers_[std::string(label)] = std::move(handler);
}

void GtkApp::on_page_loaded(std::string_view label, std::function<void()> handler) {
  load_handlers_[std::string(label)].push_back(std::move(handler));
}

void GtkApp::on_event_listened(std::string_view label, std::string_view event,
                               std::function<void()> handler) {
  // The newline keeps label and event apart in the key; without it "ab" with "c" and "a" with "bc"
  // would share one entry.
  listen_handlers_[std::string(label) + "\n" + std::string(event)].push_back(std::move(handler));
}

void GtkApp::event_listened(std::string_view label, std::string_view event) {
  auto it = listen_handlers_.find(std::string(label) + "\n" + std::string(event));
  if (it == listen_handlers_.end()) return;
  // The list is taken out and its entry erased before anything runs. Each handler thus runs once,
  // and one that registers itself again starts a new list instead of changing the one being
  // walked.
  auto handlers = std::move(it->second);
  listen_handlers_.erase(it);
  // After the confirmation, which is on its way to the page through the same loop.
  run_on_main([handlers = std::move(handlers)] {
    for (auto& h : handlers) h();
  });
}

Window* GtkApp::get_window(std::string_view label) {
  for (auto& w : windows_) {
    // Closed windows are passed over, which frees their label for a new window.
    if (w->window_ && w->label() == label) return w.get();
  }
  return nullptr;
}

void GtkApp::forget_window(GtkAppWindow* window) {
  // The widgets are gone; the object stays so that pointers handed out earlier stay valid.
  window->window_ = nullptr;
  // eval_in and load_waiting_windows test this pointer before they touch the view.
  window->view_ = nullptr;
}

// An empty label addresses every live window. Label and script are owned by the closure, since the
// caller's string_view may be gone when it runs.
void GtkApp::eval_in(std::string_view label, std::string script) {
  run_on_main([this, label = std::string(label), script = std::move(script)] {
    for (auto& w : windows_) {
      if (!w->view_) continue;
      if (!label.empty() && w->label() != label) continue;
      // Events carry data for our own pages only.
      const char* uri = webkit_web_view_get_uri(w->view_);
      // The address is null until something is loaded, so a window still waiting for its page
      // misses the event; nothing is kept for it.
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

Status GtkApp::emit_to(std::string_view label, std::string_view event, const json::value& payload) {
  // An empty label would reach all windows through eval_in, so it is refused here.
  if (label.empty()) return make_error("no window label given");
  eval_in(label, event_script(event, payload));
  return ok_status();
}

void GtkApp::exit(int code) {
  // Stored before the quit is requested, because run() reads it once the loop has ended.
  exit_code_ = code;
  run_on_main([this] { g_main_loop_quit(loop_); });
}

Status GtkApp::restart() {
  // The new image would not know the web processes of this one.
  end_web_processes(kWebProcessGrace);
  // execv discards whatever the stdio buffers still hold.
  std::fflush(nullptr);
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  // The pointers refer to the strings in argv_, and execv needs the closing null.
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());  // layering: the program replaces itself, no child
  // Reached only when execv failed, so errno still holds its reason.
  return make_error(std::strerror(errno));
}

Result<std::filesystem::path> GtkApp::resource_dir() const { return executable_dir(); }

Result<std::filesystem::path> GtkApp::app_data_dir() const {
  return app_data_dir_for(context_.config.identifier);
}

void GtkApp::spawn_task(std::function<void()> task) {
  // The heap copy passes to the pool, whose worker function deletes it.
  g_thread_pool_push(pool_, new std::function<void()>(std::move(task)), nullptr);
}

void GtkApp::open_externally(const std::string& uri) {
  if (!may_open_externally(uri)) return;
  // The address is an argument of its own and no shell is involved, so characters special to a
  // shell have no effect.
  const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, nullptr, &err)) {
    std::cerr << "[HalvoPhone] cannot open " << uri << ": " << (err ? err->message : "") << "\n";
    if (err) g_error_free(err);
  }
}

void GtkApp::run(std::function<void(AppHandle&, RunEvent)> on_event) {
  g_main_loop_run(loop_);
  // The exit handler runs while the web processes are still there; they are ended after it.
  if (on_event) on_event(*this, RunEvent::kExit);
  end_web_processes(kWebProcessGrace);
  // _exit does not flush stdio, so it is done by hand.
  std::fflush(nullptr);
  // The process ends here, without running static destructors under the windows' feet.
  ::_exit(exit_code_.load());
}

}  // namespace halvo::fw
