/*
 * Turns the manifest in a project folder into callable tools and runs them as JavaScript in a
 * browser page of the running app. AppToolManager keeps the definitions per app in tools_ and the
 * open pages in pages_. A call comes in through handle_app_tool, which maps the public name back
 * to app and tool, looks up the app's address and hands over to execute_tool. The page provider
 * and the source of running apps are process-wide slots that must be set first; without them a
 * call is answered with a text.
 */
#include "vexo/tools/app_tools.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vexo::tools {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kManifestFile = "vexo.tools.json";

// Starts from a new Manifest, so tools already read are dropped: one bad entry refuses the whole
// file.
Manifest invalid(std::string reason) {
  Manifest m;
  m.state = Manifest::State::Invalid;
  m.reason = std::move(reason);
  return m;
}

}  // namespace

Manifest read_manifest(const fs::path& folder) {
  const fs::path file = folder / kManifestFile;
  std::error_code ec;
  // With an error code this does not throw; a path that cannot be examined counts as having no
  // manifest.
  if (!fs::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  // Tests the input stream only. An empty file sets the fail bit on ss instead, and is then
  // refused by the parser as incomplete JSON.
  if (!in || in.bad()) return invalid("cannot be read");
  boost::system::error_code jec;
  const json::value v = json::parse(ss.str(), jec);
  if (jec) return invalid(jec.message());
  if (!v.is_object()) return invalid("not a JSON object");
  Manifest m;
  m.state = Manifest::State::Read;
  const json::value* tools = v.as_object().if_contains("tools");
  // A manifest without "tools" is valid and gives an empty list, which load_manifest stores like
  // any other.
  if (tools == nullptr) return m;
  if (!tools->is_array()) return invalid("tools is not an array");
  for (const auto& entry : tools->as_array()) {
    if (!entry.is_object()) return invalid("a tool is not an object");
    const json::object& e = entry.as_object();
    const json::value* name = e.if_contains("name");
    const json::value* js = e.if_contains("js");
    if (name == nullptr || !name->is_string() || js == nullptr || !js->is_string())
      return invalid("a tool lacks its name or js");
    AppTool tool{std::string(name->as_string()), "", std::string(js->as_string()), std::nullopt};
    // Optional fields of the wrong type are passed over, while a wrong name or js refuses the
    // manifest.
    if (const json::value* d = e.if_contains("description"); d != nullptr && d->is_string())
      tool.description = std::string(d->as_string());
    if (const json::value* p = e.if_contains("parameters"); p != nullptr && p->is_object())
      tool.parameters = p->as_object();
    m.tools.push_back(std::move(tool));
  }
  return m;
}

// Returned by reference so that it can be installed. While it is null, execute_tool answers that
// browser automation is not available.
std::shared_ptr<AppPageProvider>& app_page_provider() {
  static std::shared_ptr<AppPageProvider> provider;
  return provider;
}

// While this is empty, handle_app_tool sees no running apps and asks for the app to be launched.
std::function<boost::asio::awaitable<RunningApps>()>& running_apps_source() {
  static std::function<boost::asio::awaitable<RunningApps>()> source;
  return source;
}

// Works on bytes, so "my-app" becomes "my_app" and a two-byte letter becomes two underscores. The
// original cannot be rebuilt from the result, which is why parse_app_tool_name sanitizes the
// stored names again and compares.
std::string _sanitize_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

std::vector<AppToolDef> AppToolManager::load_manifest(const std::string& app, const fs::path& folder) {
  Manifest m = read_manifest(folder);
  auto slot = std::find_if(tools_.begin(), tools_.end(), [&](const auto& e) { return e.first == app; });
  if (m.state == Manifest::State::Missing) {
    if (slot != tools_.end()) tools_.erase(slot);
    return {};
  }
  // A broken manifest leaves the tools of the last good load in place, though the caller gets an
  // empty list; only a missing one removes the app.
  if (m.state == Manifest::State::Invalid) {
    spdlog::warn("Failed to load vexo.tools.json for {}: {}", app, m.reason);
    return {};
  }
  std::vector<AppToolDef> defs;
  for (auto& t : m.tools) {
    // Without parameters in the manifest the tool gets the schema of an object with no properties.
    json::object params = t.parameters.value_or(json::object{{"type", "object"}, {"properties", json::object{}}});
    defs.push_back(AppToolDef{std::move(t.name), std::move(t.description), std::move(t.js), std::move(params)});
  }
  if (slot != tools_.end()) {
    // Replaced in place, so the app keeps its position in tools_, the order in which
    // parse_app_tool_name tries the apps.
    slot->second = defs;
  } else {
    tools_.emplace_back(app, defs);
  }
  return defs;
}

void AppToolManager::discover_all(const fs::path& projects_dir) {
  std::error_code ec;
  if (!fs::is_directory(projects_dir, ec)) return;
  // The error code keeps the scan from throwing; the first failure to advance ends it with what
  // was loaded so far.
  for (fs::directory_iterator it(projects_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;
    if (!fs::exists(it->path() / kManifestFile, e2)) continue;
    // The folder's name becomes the app's name, which must equal the name in RunningApps for its
    // tools to be offered.
    load_manifest(it->path().filename().string(), it->path());
  }
}

std::vector<ToolDefinition> AppToolManager::get_all_tools(const RunningApps& running) const {
  std::vector<ToolDefinition> out;
  // Follows the running apps, so tools of a loaded app that is not running are not offered.
  for (const auto& [app, url] : running) {
    const auto slot = std::find_if(tools_.begin(), tools_.end(), [&](const auto& e) { return e.first == app; });
    if (slot == tools_.end()) continue;
    for (const AppToolDef& t : slot->second) {
      ToolDefinition d;
      // The tool "add item" of the app "my-shop" is offered as "app_my_shop_add_item".
      d.name = "app_" + _sanitize_name(app) + "_" + _sanitize_name(t.name);
      d.description = "[App: " + app + "] " + t.description;
      d.parameters = t.parameters;
      if (!d.parameters.contains("type")) d.parameters["type"] = "object";
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> AppToolManager::parse_app_tool_name(std::string_view full) const {
  if (!full.starts_with("app_")) return std::nullopt;
  const std::string_view rest = full.substr(4);
  for (const auto& [app, defs] : tools_) {
    // The name cannot be split at an underscore, as both parts may contain some, so each known app
    // is tried as a prefix. For "my_shop_add_item" an app "my" matches too, but has no tool
    // "shop_add_item", and the loop goes on to "my_shop_".
    const std::string prefix = _sanitize_name(app) + "_";
    if (!rest.starts_with(prefix)) continue;
    const std::string_view tool = rest.substr(prefix.size());
    for (const AppToolDef& t : defs) {
      // Gives back the names as stored, which execute_tool compares exactly.
      if (_sanitize_name(t.name) == tool) return std::make_pair(app, t.name);
    }
  }
  return std::nullopt;
}

void AppToolManager::clear() {
  tools_.clear();
  pages_.clear();
}

boost::asio::awaitable<std::string> AppToolManager::execute_tool(std::string app, std::string tool, json::object args,
                                                                 std::string app_url) {
  // The copy keeps the provider alive over the waits below, even if the slot is changed meanwhile.
  const std::shared_ptr<AppPageProvider> provider = app_page_provider();
  if (!provider) co_return "Error: Browser automation is not available. Install Chromium to run application tools.";
  // The script is copied before the first wait, so a reload of the manifest during the call cannot
  // pull it away.
  std::string js;
  for (const auto& [name, defs] : tools_) {
    if (name != app) continue;
    for (const AppToolDef& t : defs) {
      if (t.name == tool) js = t.js;
    }
  }
  std::shared_ptr<AppPage> page;
  if (auto it = pages_.find(app); it != pages_.end()) page = it->second;
  bool fresh = !page;
  // A kept page may have been closed since the last call; it is then replaced in pages_.
  if (!fresh) fresh = co_await page->closed();
  if (fresh) {
    page = co_await provider->open_page();
    pages_[app] = page;
  }
  const std::string current = co_await page->url();
  // A page already somewhere under the app's address is not loaded again, so its state carries
  // over from one call to the next.
  if (!current.starts_with(app_url)) co_await page->navigate(app_url, kAppPageLoadWait);
  // The manifest's js is a function body: it reads its input from "args" and must use "return" to
  // give a result.
  std::string source = "(args) => { " + js + " }";
  json::value arg(std::move(args));
  const json::value value = co_await page->evaluate(std::move(source), std::move(arg));
  if (value.is_null()) co_return "OK (no return value)";
  // A string goes out as it is, without JSON quotes; other values are serialized.
  if (value.is_string()) co_return std::string(value.as_string());
  co_return json::serialize(value);
}

AppToolManager& get_app_tool_manager() {
  static AppToolManager manager;
  return manager;
}

boost::asio::awaitable<std::string> handle_app_tool(ToolContext&, const std::string& full_name, const json::object& args) {
  auto& manager = get_app_tool_manager();
  const auto parsed = manager.parse_app_tool_name(full_name);
  if (!parsed) co_return "Unknown app tool: " + full_name;
  const auto& [app, tool] = *parsed;
  RunningApps running;
  if (running_apps_source()) running = co_await running_apps_source()();
  const auto it = std::find_if(running.begin(), running.end(), [&](const auto& r) { return r.first == app; });
  if (it == running.end()) co_return "App '" + app + "' is not currently running. Launch it first.";
  std::string failure;
  try {
    // execute_tool takes its arguments by value, so it gets copies of its own that last as long as
    // it runs.
    std::string a = app;
    std::string t = tool;
    std::string url = it->second;
    json::object copy = args;
    co_return co_await manager.execute_tool(std::move(a), std::move(t), std::move(copy), std::move(url));
  } catch (const std::exception& e) {
    // The text is copied because the exception is gone once the handler ends.
    failure = e.what();
  }
  spdlog::error("App tool {} failed: {}", full_name, failure);
  co_return "Error executing " + full_name + ": " + failure;
}

}  // namespace vexo::tools
