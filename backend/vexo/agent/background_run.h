// A turn that runs outside a chat window (a spawned agent, a task, a voice command): its text
// goes to every window as it comes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vexo/agent/agent.h"

namespace vexo {

struct BackgroundRunResult {
  std::string full_response;         // every chunk streamed, joined
  std::optional<std::string> error;  // the failure's message when the turn failed
};

// What a caller adds to the broadcasts of a run; each one that is set is called.
struct BackgroundRunHooks {
  std::function<void(std::string_view chunk)> after_chunk;            // after each sequence_chunk
  std::function<void(const BackgroundRunResult&)> before_done;        // a turn that did not fail
};

// Runs `agent`'s turn of `ctx` with `message`, broadcasting each display chunk as
// sequence_chunk {sequence_id, chunk}. A failing turn (its preparation included, and a model
// that cannot be reached) ends with the chunk "\n\n❌ **Erreur:** <message>\n\n". Either way
// the run ends with sequence_done {sequence_id, full_response}. A cancelled run broadcasts
// nothing further and rethrows.
boost::asio::awaitable<BackgroundRunResult> run_for_all_windows(Agent& agent, AgentContext& ctx,
                                                                std::string message,
                                                                BackgroundRunHooks hooks = {});

// Throws the reason why `agent`'s model cannot be reached now (signed out, no gateway). The
// organisation is resolved first, as the turn's prompt would, since the gateway needs it.
boost::asio::awaitable<void> require_model_client(const Agent& agent);

// Starts that run as a background task (background_tasks.h), which owns the agent and keeps
// the context alive; shutdown stops it. Returns the task's name.
std::string start_for_all_windows(Agent agent, std::shared_ptr<AgentContext> ctx,
                                  std::string message);

}  // namespace vexo
