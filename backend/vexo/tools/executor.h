// The tool executor of one agent run: each tool call of the model goes through it, in order.
// It parses the arguments (repairing cut-off JSON), announces the call in the chat, runs the
// question form and batch itself, takes a workspace snapshot before file-changing tools, asks
// for approval when the settings demand it, runs the handler under a time-out raced with the
// conversation's stop flag, and shapes the result twice: a short block for the chat and a
// compact (or spilled-to-file) text for the model. It emits tool:before and tool:after.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "vexo/agent/agent_context.h"
#include "vexo/llm/tool_loop.h"

namespace vexo::tools {

// Time limits of the executor; tests shorten them.
struct ExecutorTimings {
  std::chrono::milliseconds default_timeout{std::chrono::seconds(120)};
  std::map<std::string, std::chrono::milliseconds, std::less<>> per_tool{
      {"execute_terminal", std::chrono::seconds(300)},
      {"run_smart_script", std::chrono::seconds(600)},
      {"manage_project_data", std::chrono::seconds(60)},
      {"generate_speech", std::chrono::seconds(90)}};
  std::chrono::milliseconds batch_call{std::chrono::seconds(20)};
  std::chrono::milliseconds batch_total{std::chrono::seconds(60)};
  std::chrono::milliseconds timeout_for(std::string_view tool) const;
};
ExecutorTimings& executor_timings();

// What the executor asks of parts of the system that may not be there; an empty entry does
// nothing.
struct ExecutorServices {
  // A workspace snapshot: its tree hash, or nothing when none could be recorded.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> take_snapshot;
  // The shell analysis: true when the command modifies files.
  std::function<bool(const std::string& command)> modifies_files;
  // Matching learned skills {title, skill_id} for a failure text (at most `n`).
  std::function<boost::asio::awaitable<boost::json::array>(std::string query, int n)>
      search_skills;
};
ExecutorServices& executor_services();

// Limits of the shaping.
inline constexpr std::size_t kDisplayLimit = 2000;
inline constexpr std::size_t kModelLimit = 8000;
inline constexpr std::size_t kSpillChars = 50'000;
inline constexpr std::size_t kSpillLines = 2000;
inline constexpr std::size_t kSpillPreview = 500;
inline constexpr std::size_t kMaxBatchCalls = 25;

// The executor bound to `ctx`, which must outlive it.
llm::ToolExecutor create_tool_executor(AgentContext& ctx);

// True for the calls that wait for the user's approval while TERMINAL_REQUIRE_APPROVAL is on:
// the tools that run commands (execute_terminal, run_smart_script, terminal_send,
// restart_terminal) and custom tools.
bool needs_command_approval(std::string_view tool);
// The command text shown to the user for an approval of `tool`.
std::string approval_command_text(std::string_view tool, const boost::json::object& args);

// "Tool 'x' timed out after 120s": the answer of a call that its time-out ended.
std::string timed_out_text(std::string_view tool, std::chrono::milliseconds timeout);

// The model's copy of a long result.
std::string smart_compact(std::string_view tool, std::string_view result,
                          std::size_t limit = kModelLimit);
// The arguments as the tool-call block shows them (long texts and lists cut).
boost::json::value truncate_for_display(const boost::json::value& v, int depth = 0);
// "```" becomes "\`\`\`".
std::string escape_backticks(std::string_view s);

}  // namespace vexo::tools
