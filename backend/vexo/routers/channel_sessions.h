// The conversations of the messaging channels: one map from a channel's session key
// ("telegram-<chat id>", …) to its conversation's sequence id, in memory like the session
// table. A key whose conversation the table dropped gets a new one.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vexo/hub/sessions.h"

namespace vexo::routers {

// The key's live conversation, or a new one remembered under the key. Thread: the loop thread.
std::pair<std::string, AgentContextPtr> channel_session(const std::string& key);
void forget_channel_sessions();

// Runs one agent turn (the default model unless `model`) on `ctx` with `message` and joins
// every display chunk, tool blocks and markers included.
boost::asio::awaitable<std::string> run_joined_turn(AgentContext& ctx, std::string message,
                                                    std::optional<std::string> model = std::nullopt);

}  // namespace vexo::routers
