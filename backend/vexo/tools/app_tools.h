// Tools that a user application declares in its manifest vexo.tools.json: offered to the model
// as app_{application}_{tool} while the application's dev server runs, and run as JavaScript in
// a browser page that shows the application.
// Thread: the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/tools/registry.h"

namespace vexo::tools {

// One tool of a manifest as its author wrote it.
struct AppTool {
  std::string name;
  std::string description;
  std::string js;
  std::optional<boost::json::object> parameters;
};

struct Manifest {
  enum class State { Missing, Invalid, Read } state = State::Missing;
  std::string reason;          // why it is invalid
  std::vector<AppTool> tools;  // when read
};
// The folder's vexo.tools.json: missing, invalid (unreadable, not JSON, not an object, `tools`
// not an array, an entry not an object with text `name` and `js`: then no tool at all), or read.
// Blocking.
Manifest read_manifest(const std::filesystem::path& folder);

// One declared tool, its parameters an object schema without properties when none were given.
struct AppToolDef {
  std::string name;
  std::string description;
  std::string js;
  boost::json::object parameters;
};

// A browser page that shows an application.
class AppPage {
 public:
  virtual ~AppPage() = default;
  virtual boost::asio::awaitable<std::string> url() = 0;
  virtual boost::asio::awaitable<bool> closed() = 0;
  // Goes to `url` and waits until the document's content is loaded, at most `wait`.
  virtual boost::asio::awaitable<void> navigate(std::string url, std::chrono::milliseconds wait) = 0;
  // `function_source` (a script function of one parameter) applied to `arg` in the page; its
  // value, null for undefined and null. Throws with the script's error.
  virtual boost::asio::awaitable<boost::json::value> evaluate(std::string function_source,
                                                              boost::json::value arg) = 0;
};

class AppPageProvider {
 public:
  virtual ~AppPageProvider() = default;
  virtual boost::asio::awaitable<std::shared_ptr<AppPage>> open_page() = 0;
};

// The installed page provider; null while none is.
std::shared_ptr<AppPageProvider>& app_page_provider();
// The running applications with their URLs (get_running_apps of the applications); empty
// while nothing is installed.
using RunningApps = std::vector<std::pair<std::string, std::string>>;
std::function<boost::asio::awaitable<RunningApps>()>& running_apps_source();

inline constexpr std::chrono::milliseconds kAppPageLoadWait{15'000};

// Every character outside ASCII letters, digits and "_" as "_".
std::string _sanitize_name(std::string_view name);

class AppToolManager {
 public:
  // Reads the folder's manifest and keeps its tools under `app`. A missing file forgets the
  // application; an invalid one is logged and leaves what was loaded before.
  std::vector<AppToolDef> load_manifest(const std::string& app, const std::filesystem::path& folder);
  // load_manifest for every sub-folder of `projects_dir` that holds a manifest. Blocking.
  void discover_all(const std::filesystem::path& projects_dir);
  // The definitions of the running applications' tools, in the order of `running`.
  std::vector<ToolDefinition> get_all_tools(const RunningApps& running) const;
  // (application, tool) of an "app_" name, by the first loaded application that matches.
  std::optional<std::pair<std::string, std::string>> parse_app_tool_name(std::string_view full) const;
  // Runs the tool's script in the application's page (opened, and moved to `app_url`, when
  // needed); the result text.
  boost::asio::awaitable<std::string> execute_tool(std::string app, std::string tool,
                                                   boost::json::object args, std::string app_url);

  const std::vector<std::pair<std::string, std::vector<AppToolDef>>>& loaded() const { return tools_; }
  void clear();

 private:
  std::vector<std::pair<std::string, std::vector<AppToolDef>>> tools_;  // load order
  std::map<std::string, std::shared_ptr<AppPage>, std::less<>> pages_;
};

AppToolManager& get_app_tool_manager();

// The dispatch of "app_" names.
boost::asio::awaitable<std::string> handle_app_tool(ToolContext& ctx, const std::string& full_name,
                                                    const boost::json::object& args);

}  // namespace vexo::tools
