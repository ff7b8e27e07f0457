// The application on GTK 3 and WebKitGTK: one shared web context (so every window shares one
// web process) with the asset scheme, the windows, the command bridge's dispatch, events, exit
// and restart.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/bridge.h"
#include "framework/context.h"
#include "framework/window.h"

namespace halvo::fw {

enum class RunEvent { kExitRequested, kExit };

class GtkApp;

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

// One per process, built and used on the event-loop thread; `exit`, `emit`, `emit_to` and
// `spawn_task` may be called from any thread.
class GtkApp : public AppHandle {
 public:
  ~GtkApp() override;

  Result<GtkAppWindow*> create_window(const WindowSpec& spec);
  WebKitWebView* webview(std::string_view label);
  // Called on a close request of the window; the close goes ahead unless `handler` answers
  // true (it took the close over).
  void on_close_requested(std::string_view label, std::function<bool()> handler);
  // Runs `handler` once, after the window's page next finishes loading.
  void on_page_loaded(std::string_view label, std::function<void()> handler);
  // Runs `handler` once, after the window's page next subscribed to `event` (the subscription
  // confirmed): what is sent then reaches the page.
  void on_event_listened(std::string_view label, std::string_view event,
                         std::function<void()> handler);
  // A page of the window subscribed to `event`; runs the handlers waiting for it.
  void event_listened(std::string_view label, std::string_view event);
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
  void forget_window(GtkAppWindow* window);
  void eval_in(std::string_view label, std::string script);
  // The first page has loaded: the windows waiting for it load theirs.
  void load_waiting_windows();

  std::vector<std::string> argv_;
  Context context_;
  CommandHandler handler_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GThreadPool* pool_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::vector<std::unique_ptr<GtkAppWindow>> windows_;
  bool first_page_loaded_ = false;
  std::map<std::string, std::function<bool()>, std::less<>> close_handlers_;
  std::map<std::string, std::vector<std::function<void()>>, std::less<>> load_handlers_;
  std::map<std::string, std::vector<std::function<void()>>, std::less<>> listen_handlers_;
};

// Runs `fn` on the event-loop thread: at once when called there, else queued.
void run_on_main(std::function<void()> fn);

}  // namespace halvo::fw
