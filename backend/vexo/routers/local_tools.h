// The tools that the loop-back tool routes can run on this machine for the cloud tunnel: a
// small table of handlers by name, and the terminal tool that runs one shell command and waits
// for it.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/http.h"

namespace vexo::routers {

// The context of a tool run by these routes, fresh for each request.
struct TunnelContext {
  std::string sequence_id = "tunnel";
  boost::json::array messages;
};

// Returns the tool's result text; expected failures are texts beginning "Error:".
using LocalToolHandler =
    std::function<net::awaitable<std::string>(TunnelContext&, const boost::json::object& args)>;

// Name → handler.
const std::map<std::string, LocalToolHandler>& local_tool_handlers();
// The names of local_tool_handlers(), sorted.
std::vector<std::string> local_tool_names();

// Argument names holding paths that are checked against the sandbox before any tool runs.
inline constexpr std::array<const char*, 7> kPathArguments = {
    "path",        "save_path", "working_directory", "destination",
    "source_file", "file_path", "directory"};

// The user's answer to an approval request.
struct Approval {
  bool approved = false;
  std::string message;
};
// Asks the user to approve `command` (conversation `conversation_id`). Until an approval
// manager that waits for the user is installed here, every request is refused.
using ApprovalRequester = std::function<net::awaitable<Approval>(
    std::string command, boost::json::object args, std::string conversation_id)>;
ApprovalRequester& approval_requester();
inline constexpr const char* kNoApprovalManager = "no approval manager is available";

// ---- execute_terminal ----

inline constexpr int kTerminalDefaultTimeout = 60;  // seconds
inline constexpr int kTerminalMaxTimeout = 300;
inline constexpr std::size_t kTerminalMaxOutputChars = 50'000;

// Runs `command` through /bin/sh -c in a process group of its own, in `working_directory` (or
// WORKSPACE_DIR, created when missing), waiting at most `timeout` seconds (at most 300). The
// child is tracked under the context's conversation while it runs; a cancelled call kills its
// process group.
net::awaitable<std::string> handle_execute_terminal(TunnelContext& ctx,
                                                    const boost::json::object& args);

}  // namespace vexo::routers
