// The building blocks of a tool family: its definitions as data (one table per family, in the
// family's file) and its handlers by name. Adding a family is one file under families/ with
// its table and its get_handlers, and one line in families.h and in the merge order of
// dispatch.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/llm/tool_loop.h"
#include "vexo/tools/tool_context.h"

namespace vexo::tools {

using ToolDefinition = llm::ToolDefinition;

// One row of a family's definition table: the name, what the model is told, the JSON Schema
// `properties` as JSON text and the required parameter names separated by commas.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::string_view properties = "{}";
  std::string_view required = "";
};

// The definition of one row (throws std::invalid_argument when its JSON does not parse).
ToolDefinition make_definition(const ToolSpec& spec);

// Runs one tool call: the caller's context and the parsed arguments in, the result text out.
// Expected failures are texts beginning "Error:"; anything thrown becomes "Error: " + message
// at the executor or the route.
using ToolHandler = std::function<boost::asio::awaitable<std::string>(
    ToolContext& ctx, const boost::json::object& args)>;

struct HandlerEntry {
  ToolHandler run;
  // False for a tool whose family this build does not carry yet: it answers "Error: Tool not
  // available on this machine: <name>", and neither the catalogue, the prompt nor the tool
  // routes offer it (is_available, dispatch.h). A family's real handler is offered as soon as
  // it is registered.
  bool available = true;
};

using HandlerMap = std::map<std::string, HandlerEntry, std::less<>>;

// Entries answering "Error: Tool not available on this machine: <name>" for each name.
HandlerMap unavailable_handlers(std::initializer_list<std::string_view> names);

// A family: its definitions (possibly none) and its handlers (possibly none on this system).
struct Family {
  std::string_view name;
  const std::vector<ToolSpec>* definitions = nullptr;
  HandlerMap handlers;
};

// Argument helpers shared by the families.
std::string string_arg(const boost::json::object& args, std::string_view key,
                       std::string_view fallback = "");
bool bool_arg(const boost::json::object& args, std::string_view key, bool fallback = false);
// A number given as a JSON number (a fraction is cut toward zero) or a numeric string;
// `fallback` when absent, null or not a number.
long long int_arg(const boost::json::object& args, std::string_view key, long long fallback = 0);

}  // namespace vexo::tools
