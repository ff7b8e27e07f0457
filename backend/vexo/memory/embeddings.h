// The one way the backend turns text into vectors: batches of at most 20 texts, each cut to
// its first 8,000 characters, sent one after another to the model gateway with a 0.1 s pause
// between two batches. A failed batch is logged and gives one zero vector per text, so the
// answer always holds one vector per input, in order; callers skip all-zero vectors where a
// failed text matters.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/runtime.h"
#include "net/sleep.h"

namespace vexo::memory {

inline constexpr std::size_t kEmbeddingBatch = 20;
inline constexpr std::size_t kEmbeddingMaxChars = 8000;
inline constexpr std::chrono::milliseconds kEmbeddingPause{100};

// The pause between batches goes through this (empty: the loop's timer); tests replace it.
net::SleepFn& embedding_sleep();

net::awaitable<std::vector<std::vector<double>>> embed_texts(std::vector<std::string> texts);
// The first vector of embed_texts, or a zero vector of EMBEDDING_DIMENSIONS.
net::awaitable<std::vector<double>> embed_query(std::string text);

}  // namespace vexo::memory
