#include "vexo/tools/dispatch.h"

#include <algorithm>

#include "vexo/security/sandbox.h"
#include "vexo/tools/families.h"
#include "vexo/tools/texts.h"

namespace vexo::tools {

namespace json = boost::json;

HandlerMap build_handler_map() {
  using namespace families;
  HandlerMap map;
  // Later families would replace earlier ones; no two share a name.
  for (Family f : {terminal(), file(), file_read(), file_search(), memory(), media(),
                   messaging(), browser(), contacts(), account(), account_docs(), website(),
                   youtube_music(), local_music(), agents(), lsp(), web(), custom_tools(),
                   learned_skills(), smart_script()}) {
    for (auto& [name, entry] : f.handlers) map.insert_or_assign(name, std::move(entry));
  }
  return map;
}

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

bool is_available(std::string_view name) {
  if (runs_in_executor(name)) return true;
  const auto& map = handler_map();
  auto it = map.find(name);
  return it != map.end() && it->second.available;
}

bool reachable(std::string_view name) {
  const auto& map = handler_map();
  auto it = map.find(name);
  return it == map.end() || it->second.available;
}

DispatchExtensions& dispatch_extensions() {
  static DispatchExtensions ext;
  return ext;
}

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
  if (auto it = map.find(name); it != map.end()) co_return co_await it->second.run(ctx, args);
  const auto& ext = dispatch_extensions();
  if (name.starts_with("mcp_")) {
    if (ext.mcp_tool) co_return co_await ext.mcp_tool(ctx, name, args);
    co_return "Unknown MCP tool: " + name;
  }
  if (name.starts_with("app_")) {
    if (ext.app_tool) co_return co_await ext.app_tool(ctx, name, args);
    co_return std::string(texts::kUnknownTool) + name;
  }
  if (ext.is_custom_tool && ext.custom_tool && ext.is_custom_tool(name)) {
    co_return co_await ext.custom_tool(ctx, name, args);
  }
  if (ext.is_integration_tool && ext.integration_tool && ext.is_integration_tool(name)) {
    co_return co_await ext.integration_tool(name, args);
  }
  co_return std::string(texts::kUnknownTool) + name;
}

}  // namespace vexo::tools
