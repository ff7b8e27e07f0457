// Retrieval contexts: named sets of sources (local documents, quick actions) whose text is cut
// into overlapping chunks of words, embedded once and kept in the backend's database; a
// conversation with contexts pinned to it retrieves the chunks nearest to a query
// (memory/context_retrieval.h).
//
// A source's text is read on the blocking pool; a run's outcome is the source row's status
// and error ("pending", "ready", "failed").
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/runtime.h"
#include "vexo/memory/context_retrieval.h"

namespace vexo::routers {

inline constexpr std::size_t kChunkWords = 512;
inline constexpr std::size_t kChunkOverlap = 64;
inline constexpr std::size_t kMinChunkWords = 16;
inline constexpr std::uintmax_t kMaxContextFileBytes = 200u << 20;

// Windows of `target` words every `target - overlap` words; a short last window (under 16
// words) is dropped unless it is the only one. Blank text gives none.
std::vector<std::string> chunk_text(const std::string& text, std::size_t target = kChunkWords,
                                    std::size_t overlap = kChunkOverlap);

// The text of a document by its extension: empty for a kind without text, nothing when it
// cannot be read or parsed. Blocking.
std::optional<std::string> extract_full_text(const std::filesystem::path& path);

// The pipeline of one source, on its own database sessions.
net::awaitable<void> preprocess_source(std::string source_id);
net::awaitable<void> reprocess_source(std::string source_id);

struct ContextChunkRow {
  std::string id;
  std::string context_id;
  std::string source_id;
  std::int64_t chunk_index = 0;
  std::string text;
  std::size_t dim = 0;
  std::string model;
};
std::vector<ContextChunkRow> list_chunks_for_source(const std::string& source_id);

}  // namespace vexo::routers
