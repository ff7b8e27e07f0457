/*
 * Runs one turn on a fresh Agent, which lives until the turn ends.
 */
#include "vexo/agent/chat_turn.h"

#include "vexo/agent/agent.h"

namespace vexo {

net::awaitable<void> run_chat_turn(AgentContext& ctx, std::string message, const ChatChunkSink& emit) {
  Agent agent;
  co_await agent.run(ctx, std::move(message), emit);
}

}  // namespace vexo
