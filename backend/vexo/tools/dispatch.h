// The handler map (tool name → handler, merged from the families) and the dispatch of one call:
// the sandbox check of path-like arguments, then the name resolved through the built-in
// handlers, server (mcp_), application (app_), custom and integration tools.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/automation/platform.h"
#include "vexo/tools/registry.h"

namespace vexo::tools {

// Argument names whose text values are checked against the sandbox before any tool runs.
inline constexpr std::array<const char*, 7> kPathArguments = {
    "path",        "save_path", "working_directory", "destination",
    "source_file", "file_path", "directory"};

// The families' handlers merged in their fixed order, with the browser and office families of
// `platform` (this build's system unless told).
HandlerMap build_handler_map(automation::Platform platform = automation::current_platform());
// The merged map of this build's system, built once.
const HandlerMap& handler_map();
// The merged map of `platform`, built once (tests of the other systems).
const HandlerMap& handler_map(automation::Platform platform);
// The same map, for tests that put a handler of their own under a name.
HandlerMap& handler_map_for_tests();
// The names that the tool routes run: handlers whose family this build carries, sorted.
std::vector<std::string> route_tool_names();
// The route registry's handler for `name`, or null (unknown, or a family not carried yet).
const ToolHandler* route_handler(std::string_view name);

// Handlers that no list offers to the model; they run only when named.
const std::vector<std::string_view>& hidden_tool_names();

// The tools that the executor runs itself (the question form and batches); no handler holds
// them.
bool runs_in_executor(std::string_view name);
// True when a call of `name` does real work on this machine: the executor runs it, or the
// handler map holds it from a family that this build carries. The one test of what the
// catalogue offers and the prompt promises: a family becomes offered by registering its
// handlers, nothing else.
bool is_available(std::string_view name);
// The same against the handler map of `platform`.
bool is_available(std::string_view name, automation::Platform platform);
// False for a name that the handler map holds as "not available on this machine": a tool of
// another source (custom, server, application) under such a name would never be reached.
bool reachable(std::string_view name);

// Where the calls that no built-in handler takes go. A part of the system that is not there
// leaves its entry empty.
struct DispatchExtensions {
  std::function<boost::asio::awaitable<std::string>(ToolContext&, const std::string&,
                                                    const boost::json::object&)>
      mcp_tool;
  std::function<boost::asio::awaitable<std::string>(ToolContext&, const std::string&,
                                                    const boost::json::object&)>
      app_tool;
  // True when a custom tool of that name exists.
  std::function<bool(const std::string&)> is_custom_tool;
  std::function<boost::asio::awaitable<std::string>(ToolContext&, const std::string&,
                                                    const boost::json::object&)>
      custom_tool;
  std::function<bool(const std::string&)> is_integration_tool;
  std::function<boost::asio::awaitable<std::string>(const std::string&,
                                                    const boost::json::object&)>
      integration_tool;
};
DispatchExtensions& dispatch_extensions();

// The sandbox refusal ("Error: " + message) of the first path-like argument outside the
// allowed roots, or nothing.
std::optional<std::string> sandbox_refusal(const boost::json::object& args);

// Runs one call: the sandbox check, then the first resolution that takes the name; "Unknown
// tool: <name>" when none does. Throws only what the handler throws.
boost::asio::awaitable<std::string> dispatch_tool(ToolContext& ctx, const std::string& name,
                                                  const boost::json::object& args);

}  // namespace vexo::tools
