// A turn that runs outside a chat window (a spawned agent, a task, a voice command): its text
// goes to every window as it comes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vexo/agent/agent.h"

namespace vexo {

struct BackgroundRunResult {
  std::string full_response;         // every chunk streamed, joined
  std::optional<std::string> error;  // the failure's message when the turn failed
};

// Runs `agent`'s turn of `ctx` with `message`, broadcasting each display chunk as
// sequence_chunk {sequence_id, chunk}. A failing turn (its preparation included) ends with the
// chunk "\n\n❌ **Erreur:** <message>\n\n". Either way the run ends with sequence_done
// {sequence_id, full_response}. A cancelled run broadcasts nothing further and rethrows.
boost::asio::awaitable<BackgroundRunResult> run_for_all_windows(Agent& agent, AgentContext& ctx,
                                                                std::string message);

// Starts that run as a background task (background_tasks.h), which owns the agent and keeps
// the context alive; shutdown stops it. Returns the task's name.
std::string start_for_all_windows(Agent agent, std::shared_ptr<AgentContext> ctx,
                                  std::string message);

}  // namespace vexo
