// The tool catalogue: every built-in definition, the named lists, CORE_TOOLS, ALL_TOOLS, and
// the choice of the tools offered to the model for one agent run (get_tools).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vexo/agent/agent_context.h"
#include "vexo/automation/platform.h"
#include "vexo/tools/registry.h"

namespace vexo::tools {

inline constexpr std::size_t kMaxOfferedTools = 128;

using ToolList = std::vector<const ToolDefinition*>;

// The built-in definition of a tool; throws std::out_of_range for a name without one.
const ToolDefinition& definition(std::string_view name);
// Every built-in definition, by family.
const std::vector<ToolDefinition>& builtin_definitions();

// A named list ("TERMINAL_TOOLS", "CHROME_TOOLS", …); throws std::out_of_range for another name.
const ToolList& tool_list(std::string_view name);
// The twenty tools offered on every run.
const ToolList& core_tools();
// The concatenation of the named lists, repeats kept (152 entries, 140 tools).
const ToolList& all_tools();

// What get_tools asks of the parts of the system that add tools or conditions; each one that
// is not set, or that fails, contributes nothing.
struct CatalogueSources {
  std::function<bool()> proxy_active;
  // A background terminal of this conversation is running.
  std::function<bool(const std::string& sequence_id)> has_running_terminal;
  std::function<boost::asio::awaitable<std::vector<ToolDefinition>>()> custom_tools;
  std::function<boost::asio::awaitable<std::vector<ToolDefinition>>()> mcp_tools;
  // The app_ tools of the running applications (empty when none runs).
  std::function<boost::asio::awaitable<std::vector<ToolDefinition>>()> app_tools;
};
CatalogueSources& catalogue_sources();

// The text keywords are sought in: the last five messages' text contents and the wake reason,
// lower-cased, each followed by a blank.
std::string keyword_text(const AgentContext& ctx);
bool is_help_mode(std::string_view text);

// The tools for one run, at most 128, names unique, each one that does real work on this
// machine (is_available, dispatch.h), the profile's filters applied. Never fails.
// The browser, office and music lists follow `platform`: Chrome over DevTools outside macOS;
// on macOS the browser preference picks Safari, Chrome or both, and the music words add the
// local music tools; the office tools on macOS and Windows.
boost::asio::awaitable<std::vector<ToolDefinition>> get_tools(const AgentContext& ctx,
                                                              automation::Platform platform);
// For this build's system.
boost::asio::awaitable<std::vector<ToolDefinition>> get_tools(const AgentContext& ctx);

// True when the context's profile lets the agent use `name` (its `tools` list, when present,
// names it, and its `excluded_tools` do not).
bool profile_allows(const AgentContext& ctx, std::string_view name);

}  // namespace vexo::tools
