// Custom tools: shell command templates with named parameters, one JSON file each in
// DATA_DIR/content/tools, offered to the model on every run and dispatched by name. A tool id
// is ^[a-z0-9_-]+$; any other name is never a custom tool, so no name reaches outside the folder.
// Thread: the loop thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/registry.h"

namespace vexo::tools {

inline constexpr int kMaxCustomToolTimeout = 300;      // seconds
inline constexpr int kDefaultCustomToolTimeout = 60;   // seconds
// The executor gives a custom tool its own time-out plus this, so that the tool's own
// "command timed out" answer, which ends the whole process group, comes first.
inline constexpr std::chrono::seconds kCustomToolExecutorMargin{5};

std::filesystem::path custom_tools_dir();
bool is_custom_tool_id(std::string_view name);

// The tool file's object, or none: not a valid id, no file, not a JSON object, a `tool_id`
// other than the file's name, or parameters that are not a map of parameter objects.
std::optional<boost::json::object> load_custom_tool(std::string_view name);
// The definition of every well-formed tool file, in file-name order.
std::vector<ToolDefinition> load_custom_tools_as_definitions();
// The executor's time-out for `name` when it is a custom tool.
std::optional<std::chrono::milliseconds> custom_tool_executor_timeout(std::string_view name);

// The POSIX shell quoting of one value: bare when safe, '' when empty, else single-quoted.
std::string shell_quoted(std::string_view value);

// Runs the tool with the call's arguments: the result text.
boost::asio::awaitable<std::string> handle_execute_custom_tool(ToolContext& ctx, const std::string& id,
                                                               const boost::json::object& args);

// Offers the stored tools in the catalogue and dispatches their names.
void install_custom_tools();

}  // namespace vexo::tools
