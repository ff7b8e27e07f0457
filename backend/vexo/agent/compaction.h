// Shrinking a long conversation: pruning old outputs, and replacing old messages with a
// summary written by a small model (with a flush of durable facts to long-term memory first).
#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "vexo/agent/agent_context.h"

namespace vexo {

inline constexpr int CHUNK_THRESHOLD = 15;
inline constexpr int MAX_CHUNK_TOKENS = 15000;
inline constexpr int MEMORY_FLUSH_INTERVAL_SECONDS = 300;

struct CompactionResult {
  boost::json::array messages;
  std::string summary;
  int compacted_count = 0;
  int kept_count = 0;
};

// (new list, tokens freed); the input is not changed.
std::pair<boost::json::array, int> prune_old_tool_outputs(const boost::json::array& messages,
                                                          int token_threshold = 40000);

boost::asio::awaitable<CompactionResult> compact_messages(const boost::json::array& messages,
                                                          const std::string& model,
                                                          int keep_recent = 2,
                                                          AgentContext* ctx = nullptr);

// Asks the model for durable facts of `messages` and stores each as a deep_memory item; at
// most one attempt per MEMORY_FLUSH_INTERVAL_SECONDS in the whole process. Returns the count.
boost::asio::awaitable<int> pre_compaction_memory_flush(AgentContext& ctx,
                                                        const boost::json::array& messages,
                                                        const std::string& model);
// Forgets the time of the last flush (tests).
void reset_memory_flush_clock();

}  // namespace vexo
