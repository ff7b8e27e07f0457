// The conversations of the messaging channels: one map from a channel's session key
// ("telegram-<chat id>", …) to its conversation's sequence id, in memory like the session
// table. A key whose conversation the table dropped gets a new one.
#pragma once

#include <string>
#include <utility>

#include "vexo/hub/sessions.h"

namespace vexo::routers {

// The key's live conversation, or a new one remembered under the key. Thread: the loop thread.
std::pair<std::string, AgentContextPtr> channel_session(const std::string& key);
void forget_channel_sessions();

}  // namespace vexo::routers
