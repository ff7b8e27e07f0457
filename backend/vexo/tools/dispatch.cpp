/*
 * Merges the tool families into one name-to-handler map per platform and resolves each call
 * against it. The map of the running system is built on first use and shared by the route lookups,
 * the availability tests and the dispatcher, so a handler replaced in it is seen by all of them. A
 * dispatched call passes the path check first, then tries the built-in map, and only then the
 * extension hooks. Those hooks live in one process-wide object whose entries may be empty.
 */
#include "vexo/tools/dispatch.h"

#include <algorithm>

#include "vexo/security/sandbox.h"
#include "vexo/tools/families.h"
#include "vexo/tools/texts.h"

namespace vexo::tools {

namespace json = boost::json;

HandlerMap build_handler_map(automation::Platform platform) {
  namespace fam = families;
  HandlerMap map;
  // The family is taken by value so that its entries can be moved out into the map.
  const auto merge = [&map](Family f) {
    // Later families would replace earlier ones; no two share a name.
    for (auto& [name, entry] : f.handlers) map.insert_or_assign(name, std::move(entry));
  };
  for (auto make : {fam::terminal, fam::file, fam::file_read, fam::file_search, fam::memory,
                    fam::media, fam::messaging}) {
    merge(make());
  }
  // The browser and office families of the system: AppleScript on macOS, DevTools and COM on
  // Windows, DevTools alone elsewhere.
  switch (platform) {
    case automation::Platform::macos:
      merge(fam::safari());
      merge(fam::chrome());
      merge(fam::office_apps());
      break;
    case automation::Platform::windows:
      merge(fam::browser());
      merge(fam::office_apps_win());
      break;
    case automation::Platform::linux:
      merge(fam::browser());
      break;
  }
  for (auto make : {fam::contacts, fam::account, fam::account_docs, fam::website,
                    fam::youtube_music, fam::local_music, fam::agents, fam::lsp, fam::web,
                    fam::custom_tools, fam::learned_skills, fam::smart_script}) {
    merge(make());
  }
  return map;
}

// For the running system this returns the shared map itself, including handlers that tests have
// put there. Other platforms get their own static map, built only when first asked for.
const HandlerMap& handler_map(automation::Platform platform) {
  if (platform == automation::current_platform()) return handler_map();
  switch (platform) {
    case automation::Platform::macos: {
      static const HandlerMap macos = build_handler_map(platform);
      return macos;
    }
    case automation::Platform::windows: {
      static const HandlerMap windows = build_handler_map(platform);
      return windows;
    }
    case automation::Platform::linux:
      break;
  }
  // Reached by the Linux case and by a value outside the enumerators, so each path returns a map.
  static const HandlerMap linux = build_handler_map(automation::Platform::linux);
  return linux;
}

// The map is mutable and lives until the process ends, so a test that replaces an entry must put
// the old one back or later tests will see its handler.
HandlerMap& handler_map_for_tests() {
  static HandlerMap map = build_handler_map();
  return map;
}

const HandlerMap& handler_map() { return handler_map_for_tests(); }

std::vector<std::string> route_tool_names() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : handler_map()) {
    if (entry.available) names.push_back(name);
  }
  return names;  // the map is sorted
}

// The pointer refers into the shared map, which keeps ownership. An entry marked unavailable gives
// null here, although dispatch_tool would still run it.
const ToolHandler* route_handler(std::string_view name) {
  const auto& map = handler_map();
  auto it = map.find(name);
  if (it == map.end() || !it->second.available) return nullptr;
  return &it->second.run;
}

const std::vector<std::string_view>& hidden_tool_names() {
  static const std::vector<std::string_view> names = {
      "spawn_agent", "list_agents", "create_agent", "plan_approval", "create_tool",
      "list_custom_tools", "delete_custom_tool", "list_processes", "read_process_log",
      "stop_process", "set_alarm", "list_alarms", "cancel_alarm", "learn_skill", "read_emails",
      "make_phone_call", "chrome_wait_for_page", "safari_wait_for_page",
      "youtube_music_search", "youtube_music_play", "youtube_music_pause", "youtube_music_next",
      "youtube_music_previous", "youtube_music_now_playing", "youtube_music_playlists",
      "youtube_music_create_playlist", "youtube_music_add_to_playlist",
      "youtube_music_remove_from_playlist", "youtube_music_playlist_tracks",
      "youtube_music_queue", "youtube_music_volume"};
  return names;
}

bool runs_in_executor(std::string_view name) { return name == "ask_user_input" || name == "batch"; }

bool is_available(std::string_view name, automation::Platform platform) {
  // Must come before the lookup: the map holds no entry for these names, so they would otherwise
  // count as unavailable.
  if (runs_in_executor(name)) return true;
  const auto& map = handler_map(platform);
  auto it = map.find(name);
  return it != map.end() && it->second.available;
}

bool is_available(std::string_view name) { return is_available(name, automation::current_platform()); }

bool reachable(std::string_view name) {
  const auto& map = handler_map();
  auto it = map.find(name);
  // A name missing from the map counts as reachable, because dispatch goes on to the extensions.
  // That is the opposite of is_available, which answers false for it.
  return it == map.end() || it->second.available;
}

DispatchExtensions& dispatch_extensions() {
  static DispatchExtensions ext;
  return ext;
}

// Looks only at top-level arguments, in the order of kPathArguments and not of the call. Missing,
// non-text and empty values are skipped. Exceptions other than SandboxViolation pass through to
// the caller.
std::optional<std::string> sandbox_refusal(const json::object& args) {
  for (const char* key : kPathArguments) {
    const auto* v = args.if_contains(key);
    if (!v || !v->is_string() || v->as_string().empty()) continue;
    try {
      security::validate_path(std::string_view(v->as_string()));
    } catch (const security::SandboxViolation& e) {
      return std::string("Error: ") + e.what();
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::string> dispatch_tool(ToolContext& ctx, const std::string& name,
                                                  const json::object& args) {
  if (auto refusal = sandbox_refusal(args)) co_return *refusal;
  const auto& map = handler_map();
  // Availability is not tested: an entry that is present takes the call even when marked
  // unavailable, so no extension can answer under its name.
  if (auto it = map.find(name); it != map.end()) co_return co_await it->second.run(ctx, args);
  const auto& ext = dispatch_extensions();
  // The two prefixes are final. A name such as "mcp_x" without a hook gets the unknown answer and
  // is never offered to the custom or integration tools.
  if (name.starts_with("mcp_")) {
    if (ext.mcp_tool) co_return co_await ext.mcp_tool(ctx, name, args);
    co_return "Unknown MCP tool: " + name;
  }
  if (name.starts_with("app_")) {
    if (ext.app_tool) co_return co_await ext.app_tool(ctx, name, args);
    co_return std::string(texts::kUnknownTool) + name;
  }
  // Both hooks must be set before either is called, since calling an empty std::function throws.
  // Custom tools are asked before integrations and so win a shared name.
  if (ext.is_custom_tool && ext.custom_tool && ext.is_custom_tool(name)) {
    co_return co_await ext.custom_tool(ctx, name, args);
  }
  if (ext.is_integration_tool && ext.integration_tool && ext.is_integration_tool(name)) {
    co_return co_await ext.integration_tool(name, args);
  }
  co_return std::string(texts::kUnknownTool) + name;
}

}  // namespace vexo::tools
