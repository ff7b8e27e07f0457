// The handlers of the memory family's own tools (memory_handlers.cpp, memory_self.cpp); the
// task tools come from task_handlers().
#pragma once

#include "vexo/tools/registry.h"

namespace vexo::tools::families {

// remember_human, read_memory, update_memory, update_profile, update_soul, search_memory,
// search_in_chats, pause_agent, get_current_time, summarize_conversation,
// save_sequence_summary, clear_sequence_summary, activate_learning_mode.
HandlerMap memory_handlers();
// The part of them in memory_self.cpp (everything but the fact, category and soul edits).
HandlerMap self_management_handlers();

// remember_human as extraction and the tools share it.
boost::asio::awaitable<std::string> handle_remember_human(ToolContext& ctx,
                                                          const boost::json::object& args);

}  // namespace vexo::tools::families
