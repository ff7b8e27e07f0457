// The semantic index of long-term memory: each category cut into sections, embedded and kept
// in the vector store, per account (the chunks of one user in one organisation are a
// collection of their own and carry both ids), so that memory is found again by meaning.
//
// The index is a cache of the cloud memory: a category is re-indexed after a writer changes
// it, and an account's whole memory is indexed when its collection is empty at a search. A
// category read as empty loses its chunks; a failed read leaves them. Vector-store work runs
// on the blocking pool; its errors reach the caller.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/runtime.h"
#include "vexo/agent/memory_store.h"

namespace vexo::memory {

struct MemoryHit {
  std::string category;
  std::string content;
  double distance = 1.0;  // cosine distance, to 4 decimals
};

// A single-row category's text cut into sections at lines beginning "## " (text before the
// first heading is a section of its own), each trimmed, empty ones dropped.
std::vector<std::string> text_sections(const std::string& text);
// One section per item with a value: "## <key>\n<value>", in the store's order.
std::vector<std::string> item_sections(const std::vector<MemoryItem>& items);

// Chunks written for the category (0 for an empty or unknown category, or without an account).
net::awaitable<int> index_memory_category(std::string category);
net::awaitable<int> index_all_memory();
// Indexes everything when the current account has no chunk.
net::awaitable<void> ensure_memory_indexed();
// The `count` nearest sections of the current account's memory; nothing when signed out.
net::awaitable<std::vector<MemoryHit>> search_memory(std::string query, std::size_t count = 5);

}  // namespace vexo::memory
