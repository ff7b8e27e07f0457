// Retrieval from the contexts pinned to a conversation: every chunk of those contexts that was
// embedded with the current model and size is scored against the query by cosine similarity,
// on the blocking pool, and the best come back. Each context's unit vectors stay in memory
// until a writer of chunks says they changed. Never fails towards its caller: any problem
// gives no hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/runtime.h"

namespace vexo::memory {

struct RetrievalHit {
  std::string context_id;
  std::string context_name;
  std::string source_id;
  std::string source_ref;
  std::string display_name;
  double score = 0;
  std::string text;
};

// The chunks of contexts were written or deleted: retrieval reads their vectors again. Every
// writer of chunks calls it (the vectors of each context are kept in memory between calls).
// Thread: any.
void context_chunks_changed();

// After the query's embedding: the `top_k` chunks nearest to `query`, best first. Blocking
// (run it on the blocking pool).
std::vector<RetrievalHit> retrieve_near(const std::string& conversation_id,
                                        std::span<const float> query, std::size_t top_k);

net::awaitable<std::vector<RetrievalHit>> retrieve(std::string conversation_id, std::string query,
                                                   std::int64_t top_k = 8);

}  // namespace vexo::memory
