// The process-wide DevTools client the browser tools drive.
//
// It attaches to a browser the user started with remote debugging on CDP_PORT (through a
// WebSocket, never stopping that browser), or else launches one of its own: a Chromium-family
// browser found on PATH, with a profile of its own in DATA_DIR/chrome_cdp_profile and the
// debugging protocol on a pipe (descriptors 3 and 4), so that no other local program can drive
// it and it ends when the backend does. Tabs are the browser's page targets, numbered in the
// order the client first saw them; page commands run in a session attached to the active one.
//
// Thread: the loop thread only.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/sleep.h"

namespace vexo::automation {

class CdpConnection;

enum class HostSystem { Linux, Windows, MacOs };

// Where the browser is looked for, as pure functions of what the system shows.
struct BrowserLookup {
  HostSystem system = HostSystem::Linux;
  std::string path;  // the PATH value
  std::function<std::optional<std::string>(std::string_view)> env;  // an environment variable
  std::function<bool(const std::filesystem::path&)> exists;          // a file or folder test
  std::filesystem::path home;
};

// The browser's executable, or nothing.
std::optional<std::filesystem::path> find_chrome(const BrowserLookup& in);
// The user's own profile folder of the browser `executable` found (nothing when it does not
// exist): on Linux the folder of that browser (Chromium, Chrome or Edge), elsewhere Chrome's.
std::optional<std::filesystem::path> user_chrome_profile(const BrowserLookup& in,
                                                         const std::filesystem::path& executable);

// The text of a Runtime.evaluate reply: a string as it is, numbers in their shortest form,
// "True"/"False", arrays and objects as JSON with a blank after "," and ":", the description of
// what has no JSON value ("undefined", "NaN", "5n"), "null", or "JavaScript error: …".
std::string evaluation_text(const boost::json::object& reply);

// A failure of the client; its message is the text the tools show after their prefix.
class DevToolsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TabInfo {
  std::string id;
  std::string title;
  std::string url;
};

class DevToolsClient {
 public:
  struct Timings {
    std::chrono::steady_clock::duration launch_wait = std::chrono::seconds(15);
    std::chrono::steady_clock::duration command = std::chrono::seconds(30);
    std::chrono::milliseconds probe{2000};      // GET /json/version of a user's browser
    std::chrono::steady_clock::duration close_wait = std::chrono::seconds(5);
    net::SleepFn sleep;  // empty: the loop's timer
  };

  DevToolsClient();
  ~DevToolsClient();
  DevToolsClient(const DevToolsClient&) = delete;
  DevToolsClient& operator=(const DevToolsClient&) = delete;

  // A browser answers and an active tab is chosen; throws DevToolsError.
  boost::asio::awaitable<void> ensure_browser();
  // Forgets readiness and the page session and drops an attached WebSocket (never the pipe of
  // a launched browser, which would end it).
  void reset_browser_state();

  // Page tabs in the order first seen. Throws "Failed to list tabs: …".
  boost::asio::awaitable<std::vector<TabInfo>> list_tabs();
  // Opens a tab on `url` (about:blank when empty) and makes it active. Throws "Failed to create tab: …".
  boost::asio::awaitable<TabInfo> create_tab(std::string url);
  // Closes a tab; failures are only logged.
  boost::asio::awaitable<void> close_tab(std::string target_id);
  boost::asio::awaitable<void> activate_tab(std::string target_id);
  // The active tab; the oldest tab becomes active when none is (or the active one is gone).
  boost::asio::awaitable<std::optional<TabInfo>> get_active_tab();
  boost::asio::awaitable<void> set_active_tab(std::string target_id);
  // Runs `expression` in the active tab and gives its value as text ("JavaScript error: …"
  // for a script's own error). Throws "CDP connection lost: …".
  boost::asio::awaitable<std::string> evaluate_js(std::string expression);
  // Throws "CDP connection lost: …".
  boost::asio::awaitable<void> navigate(std::string url);
  // Closes the connection; a launched browser is asked to close, then terminated.
  boost::asio::awaitable<void> shutdown();

  bool connected() const;
  // The launched browser's process id, when it runs.
  std::optional<pid_t> launched_pid() const;

  Timings& timings() { return timings_; }
  // Tests: where the browser is looked for (default: this machine).
  std::function<BrowserLookup()>& lookup() { return lookup_; }

  struct State;

 private:
  boost::asio::awaitable<void> connect_locked();
  boost::asio::awaitable<void> launch();
  boost::asio::awaitable<bool> attach_if_available();
  boost::asio::awaitable<std::string> page_session();
  void drop_session();

  Timings timings_;
  std::function<BrowserLookup()> lookup_;
  std::unique_ptr<State> s_;
};

// Thread: the loop thread only.
DevToolsClient& get_devtools_client();

}  // namespace vexo::automation
