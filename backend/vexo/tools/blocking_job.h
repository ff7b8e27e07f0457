// Blocking work of a tool (PDF, text recognition, zip archives) run off the event loop, ended
// early by the conversation's stop or by the caller's cancellation (the executor's time-out).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vexo/tools/tool_context.h"

namespace vexo::tools {

// Runs `job` on the blocking pool. The job is handed a flag that turns true once the
// conversation is stopped or the caller is cancelled, and checks it between its steps (pages,
// sheets). Nullopt when the stop came first; the job has always ended when this returns.
boost::asio::awaitable<std::optional<std::string>> run_stoppable(
    ToolContext& ctx, std::function<std::string(const std::atomic<bool>& stop)> job);

}  // namespace vexo::tools
