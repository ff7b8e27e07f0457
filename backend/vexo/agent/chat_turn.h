// The agent turn as the event socket's chat runs it.
#pragma once

#include "vexo/hub/event_socket.h"

namespace vexo {

// An Agent with its defaults runs one turn of `ctx` with `message`.
net::awaitable<void> run_chat_turn(AgentContext& ctx, std::string message, const ChatChunkSink& emit);

}  // namespace vexo
