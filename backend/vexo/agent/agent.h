// One turn of a conversation: prompt, history fitting, the model's streamed answer with its
// tool loop, retries, automatic continuation, loop detection and the stop request; plus the
// run-phase registry and cancel_run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vexo/agent/agent_context.h"
#include "vexo/llm/llm_client.h"
#include "vexo/llm/tool_loop.h"

namespace vexo {

inline constexpr int MAX_RETRIES = 10;
inline constexpr int MAX_RETRIES_FATAL = 3;
inline constexpr int BASE_DELAY_SECONDS = 5;
inline constexpr int MAX_DELAY_SECONDS = 120;
inline constexpr int MAX_TOTAL_RETRY_SECONDS = 600;
inline constexpr int MAX_AUTO_CONTINUATIONS = 50;
inline constexpr int MAX_CONTEXT_REDUCTIONS = 3;

enum class RunPhase { GENERATING, TOOL_EXECUTING };
std::string_view run_phase_value(RunPhase p);  // "generating", "tool_executing"
void set_run_phase(const std::string& sequence_id, RunPhase phase);
void clear_run_phase(const std::string& sequence_id);
std::map<std::string, std::string> get_run_phases();

// Sets the stop flag of the conversation's context and kills its tracked child processes in
// the background. False when no session has that id.
bool cancel_run(const std::string& sequence_id);

// What a turn draws on around it. The defaults reach the real services; tests replace them.
struct TurnServices {
  std::function<std::shared_ptr<llm::LLMClient>(const std::string& model)> llm_client;
  // Recent cloud conversations as prompt text.
  std::function<boost::asio::awaitable<std::string>(int limit)> conversation_summaries;
  // The active-project block of a project name ("" when none).
  std::function<boost::asio::awaitable<std::string>(const std::string& project)> project_context;
  // This turn's tools and the executor that runs their calls (none while no tool is offered).
  std::function<boost::asio::awaitable<std::vector<llm::ToolDefinition>>(AgentContext&)> tools;
  std::function<llm::ToolExecutor(AgentContext&)> tool_executor;
  // Every wait of the turn; ends early when the context's stop flag is set.
  std::function<boost::asio::awaitable<void>(AgentContext&, std::chrono::duration<double>)> sleep;
  // Time since an arbitrary start, for the retry budget.
  std::function<std::chrono::steady_clock::time_point()> now;
};
TurnServices& turn_services();
TurnServices default_turn_services();
// Real waits are multiplied by this (HALVO_AGENT_TIME_SCALE, default 1); the texts keep the
// unscaled figures.
double agent_time_scale();

class Agent {
 public:
  struct Options {
    std::optional<std::string> model;
    double temperature = 0.7;
    int max_tokens = 32768;
    int max_tool_calls = 100;
    std::optional<AgentProfile> profile;
  };
  Agent() : Agent(Options{}) {}
  explicit Agent(Options opts);

  // Runs one turn, handing each display chunk to `emit` as it comes; `emit` returning false
  // (the caller went away) ends the turn. Changes `ctx` in place.
  boost::asio::awaitable<void> run(AgentContext& ctx, std::optional<std::string> user_message,
                                   const llm::TextSink& emit);

  std::optional<AgentProfile> profile;
  std::string model;
  double temperature;
  int max_tokens;
  int max_tool_calls;
};

}  // namespace vexo
