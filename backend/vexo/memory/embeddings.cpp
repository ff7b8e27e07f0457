/*
 * Embeds texts through the model gateway in consecutive batches and keeps the output aligned with
 * the input even when a batch fails. embed_texts does the work, and embed_query wraps it for a
 * single text. The pause between batches goes through the replaceable function held by
 * embedding_sleep.
 */
#include "vexo/memory/embeddings.h"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "net/log_text.h"
#include "net/task.h"
#include "vexo/config/settings.h"
#include "vexo/llm/proxy.h"
#include "vexo/utils/utf8.h"

namespace vexo::memory {

net::SleepFn& embedding_sleep() {
  static net::SleepFn fn;
  return fn;
}

net::awaitable<std::vector<std::vector<double>>> embed_texts(std::vector<std::string> texts) {
  std::vector<std::vector<double>> out;
  if (texts.empty()) co_return out;
  // Model and size are copied once, so all batches of a call use the same values across its
  // suspensions.
  const std::string model = config::settings().EMBEDDING_MODEL;
  const auto dims = static_cast<std::size_t>(std::max(0, config::settings().EMBEDDING_DIMENSIONS));
  out.reserve(texts.size());
  // For 45 texts the ranges are 0 to 20, 20 to 40 and 40 to 45, with two pauses between them.
  for (std::size_t start = 0, batch = 0; start < texts.size(); start += kEmbeddingBatch, ++batch) {
    const std::size_t end = std::min(texts.size(), start + kEmbeddingBatch);
    std::vector<std::string> sent;
    for (std::size_t i = start; i < end; ++i) {
      sent.emplace_back(utils::utf8_prefix(texts[i], kEmbeddingMaxChars));
    }
    // Kept before sent is moved away; both the length check and the zero filling need it.
    const std::size_t n = sent.size();
    std::exception_ptr failure;
    try {
      auto vectors = co_await llm::embeddings_via_orbek(std::move(sent), model);
      if (vectors.size() != n) {
        throw std::runtime_error("embeddings length mismatch: got " +
                                 std::to_string(vectors.size()) + " for " + std::to_string(n) +
                                 " inputs");
      }
      for (auto& v : vectors) out.push_back(std::move(v));
    } catch (...) {
      failure = std::current_exception();
    }
    // Handled outside the catch block, because a handler cannot co_await. Cancellation must leave
    // the coroutine; any other failure becomes n zero vectors, which keeps later texts at their
    // own index.
    if (failure) {
      if (net::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        std::rethrow_exception(failure);
      }
      spdlog::error("Embedding error via Orbek (batch {}): {}", batch,
                    net::log_safe(net::describe(failure)));
      for (std::size_t i = 0; i < n; ++i) out.emplace_back(dims, 0.0);
    }
    if (end < texts.size()) co_await net::sleep_for(embedding_sleep(), kEmbeddingPause);
  }
  co_return out;
}

net::awaitable<std::vector<double>> embed_query(std::string text) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  auto vectors = co_await embed_texts(std::move(one));
  if (vectors.empty()) {
    co_return std::vector<double>(
        static_cast<std::size_t>(std::max(0, config::settings().EMBEDDING_DIMENSIONS)), 0.0);
  }
  co_return std::move(vectors.front());
}

}  // namespace vexo::memory
