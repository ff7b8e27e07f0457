// The application on GTK 3 and WebKitGTK: one shared web context (so every window shares one
// web process), windows with app-relative URLs and initialisation scripts, the asset scheme,
// the command bridge, events, exit and restart.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/context.h"

namespace halvo::fw {

// One answer to one bridge call, deliverable from any thread; later answers are dropped.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Responder(std::function<void(Result<boost::json::value>)> sink);  // for tests
  void answer(Result<boost::json::value> result) const;
  void resolve(boost::json::value value) const { answer(std::move(value)); }
  void reject(std::string message) const { answer(make_error(std::move(message))); }

 private:
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string command;
  boost::json::object args;
  std::string window_label;
};

// Returns false for a command it does not know; the framework then answers "not found".
using CommandHandler = std::function<bool(AppHandle&, const CommandCall&, const Responder&)>;

enum class RunEvent { kExitRequested, kExit };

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
};

class GtkApp;
class GtkAppWindow;

class Builder {
 public:
  // A facility of the framework, initialised in the order added when the app is built.
  Builder& plugin(std::string name, std::function<void(GtkApp&)> init = {});
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(std::function<Status(GtkApp&)> setup);
  // Creates the application, initialises the facilities and runs the setup sequence.
  Result<std::unique_ptr<GtkApp>> build(int argc, char** argv, Context context);

 private:
  std::vector<std::pair<std::string, std::function<void(GtkApp&)>>> plugins_;
  CommandHandler handler_;
  std::function<Status(GtkApp&)> setup_;
};

class GtkApp : public AppHandle {
 public:
  ~GtkApp() override;

  Result<GtkAppWindow*> create_window(const WindowSpec& spec);
  WebKitWebView* webview(std::string_view label);
  // Called on a close request of the window; the close goes ahead.
  void on_close_requested(std::string_view label, std::function<void()> handler);
  // Runs `handler` once, after the window's page next finishes loading.
  void on_page_loaded(std::string_view label, std::function<void()> handler);
  // The program's arguments, its path first.
  const std::vector<std::string>& args() const { return argv_; }
  // Runs the event loop; when it ends, `on_event` sees kExit and the process ends.
  [[noreturn]] void run(std::function<void(AppHandle&, RunEvent)> on_event);

  // AppHandle
  Window* get_window(std::string_view label) override;
  Status emit(std::string_view event, const boost::json::value& payload) override;
  Status emit_to(std::string_view label, std::string_view event,
                 const boost::json::value& payload) override;
  void exit(int code) override;
  Status restart() override;
  const AppConfig& config() const override { return context_.config; }
  Result<std::filesystem::path> resource_dir() const override;
  Result<std::filesystem::path> app_data_dir() const override;
  void spawn_task(std::function<void()> task) override;

  // Opens a web or mail address with the desktop's handler.
  static void open_externally(const std::string& uri);
  // A bridge call posted by a window's page.
  void handle_call(GtkAppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  friend class Builder;
  friend class GtkAppWindow;
  GtkApp(int argc, char** argv, Context context, CommandHandler handler);
  void serve_asset(WebKitURISchemeRequest* request);
  void forget_window(GtkAppWindow* window);
  void eval_in(std::string_view label, std::string script);

  std::vector<std::string> argv_;
  Context context_;
  CommandHandler handler_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GThreadPool* pool_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::vector<std::unique_ptr<GtkAppWindow>> windows_;
  std::map<std::string, std::function<void()>, std::less<>> close_handlers_;
  std::map<std::string, std::vector<std::function<void()>>, std::less<>> load_handlers_;
};

class GtkAppWindow : public Window {
 public:
  GtkAppWindow(GtkApp& app, const WindowSpec& spec);
  ~GtkAppWindow() override;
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

 private:
  friend class GtkApp;
  int scale() const;
  GtkApp& app_;
  WindowSpec spec_;
  std::string nonce_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
};

}  // namespace halvo::fw
