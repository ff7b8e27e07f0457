/*
 * Finds the chunks nearest to a query among the contexts attached to a conversation. retrieve
 * drops requests that cannot give a hit, embeds the query and offloads retrieve_near, which scores
 * each attached context, merges the candidates and reads text and names only for the winners. Unit
 * vectors are shared between calls in one map under vectors_mutex, and chunk_generation tells
 * whether an entry is still current. Writers must call context_chunks_changed once their change is
 * visible to other sessions, or a reader could keep old rows under the new generation.
 */
#include "vexo/memory/context_retrieval.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <span>
#include <utility>

#include "net/log_text.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/database/settings_db.h"
#include "vexo/memory/embeddings.h"
#include "vexo/memory/vector_store.h"

namespace vexo::memory {

using database::Session;

namespace {

// One context's chunks of one model and size as unit vectors, and how many chunks of any
// model it held when read.
struct ContextVectors {
  std::uint64_t generation = 0;
  std::int64_t stored = 0;
  std::string model;
  std::size_t dim = 0;
  // ids, source_ids and rows run in parallel: row i is ids[i], source_ids[i] and the floats from i
  // * dim up to (i + 1) * dim.
  std::vector<std::string> ids;
  std::vector<std::string> source_ids;
  std::vector<float> rows;  // unit vectors, one after another
};

std::atomic<std::uint64_t> chunk_generation{0};
std::mutex vectors_mutex;

std::map<std::string, std::shared_ptr<const ContextVectors>>& cached_vectors() {
  static std::map<std::string, std::shared_ptr<const ContextVectors>> cache;
  return cache;
}

// Counts the chunks read_vectors leaves out too, so it can be compared with the same count taken
// earlier; the size of ids could not serve for that.
std::int64_t stored_chunks(Session& session, const std::string& context_id) {
  auto st = session.prepare("SELECT COUNT(*) FROM context_chunk WHERE context_id = ?");
  st.bind(1, context_id);
  st.step();
  return st.column_int(0);
}

std::shared_ptr<const ContextVectors> read_vectors(Session& session, const std::string& context_id,
                                                   const std::string& model, std::size_t dim,
                                                   std::uint64_t generation,
                                                   std::int64_t stored) {
  auto c = std::make_shared<ContextVectors>();
  c->generation = generation;
  c->stored = stored;
  c->model = model;
  c->dim = dim;
  auto st = session.prepare(
      "SELECT id, source_id, embedding, dim, model FROM context_chunk WHERE context_id = ?");
  st.bind(1, context_id);
  while (st.step()) {
    // Vectors of another model or size cannot be compared with the query, so those chunks are left
    // out until they are embedded anew.
    if (st.column_int(3) != static_cast<std::int64_t>(dim) || st.column_text(4) != model) continue;
    const auto blob = st.column_blob(2);
    if (blob.size() != dim * sizeof(float)) continue;
    const std::size_t at = c->rows.size();
    c->rows.resize(at + dim);
    // Taken after the resize, which may move the buffer; the span must not outlive the next one.
    std::span<float> v(c->rows.data() + at, dim);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(v.data(), blob.data(), blob.size());
    } else {
      const auto unpacked = unpack_vector(blob, dim);
      std::copy(unpacked.begin(), unpacked.end(), v.begin());
    }
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    // A zero or non-finite vector has no direction to normalise. Its floats are taken back out,
    // and no id is added, so the parallel arrays stay aligned.
    if (norm == 0 || !std::isfinite(norm)) {
      c->rows.resize(at);
      continue;
    }
    normalise(v);
    c->ids.push_back(st.column_text(0));
    c->source_ids.push_back(st.column_text(1));
  }
  return c;
}

// The context's vectors, read again when a writer changed chunks since, when its number of
// chunks moved, or for another model or size.
std::shared_ptr<const ContextVectors> context_vectors(Session& session,
                                                      const std::string& context_id,
                                                      const std::string& model, std::size_t dim) {
  // Loaded before any row is read. If a writer bumps it during the read, the entry carries the
  // older number and the next call reads again; loading it afterwards could mark old rows as
  // current.
  const std::uint64_t generation = chunk_generation.load();
  const std::int64_t stored = stored_chunks(session, context_id);
  {
    std::lock_guard lock(vectors_mutex);
    const auto it = cached_vectors().find(context_id);
    if (it != cached_vectors().end() && it->second->generation == generation &&
        it->second->stored == stored && it->second->model == model && it->second->dim == dim) {
      return it->second;
    }
  }
  // Read without the lock, so a slow query does not block other contexts. Two threads may read the
  // same context at once; the later one to finish replaces the entry, and both results remain
  // usable.
  auto fresh = read_vectors(session, context_id, model, dim, generation, stored);
  std::lock_guard lock(vectors_mutex);
  cached_vectors()[context_id] = fresh;
  return fresh;
}

bool has_attached_chunks(const std::string& conversation) {
  Session session = database::get_session();
  auto st = session.prepare(
      "SELECT 1 FROM context_chunk ch JOIN conversation_context cc ON cc.context_id = "
      "ch.context_id WHERE cc.conversation_id = ? LIMIT 1");
  st.bind(1, conversation);
  return st.step();
}

std::string column_or_empty(Session& session, const char* sql, const std::string& id) {
  auto st = session.prepare(sql);
  st.bind(1, id);
  return st.step() ? st.column_text(0) : std::string();
}

}  // namespace

void context_chunks_changed() {
  // Bumped before the map is cleared: a reader that began earlier may still insert its entry after
  // the clear, but the older generation keeps that entry from being served.
  chunk_generation.fetch_add(1);
  std::lock_guard lock(vectors_mutex);
  cached_vectors().clear();
}

std::vector<RetrievalHit> retrieve_near(const std::string& conversation_id,
                                        std::span<const float> query, std::size_t top_k) {
  std::vector<RetrievalHit> hits;
  const auto& settings = config::settings();
  const auto dim = static_cast<std::size_t>(std::max(0, settings.EMBEDDING_DIMENSIONS));
  // A query of another size than the configured one cannot be scored against the rows, so it gives
  // no hit.
  if (top_k == 0 || query.size() != dim) return hits;
  std::vector<float> q(query.begin(), query.end());
  normalise(q);
  // Also true for an empty q, which ends the call here when the configured size is 0.
  if (std::all_of(q.begin(), q.end(), [](float x) { return x == 0.0f; })) return hits;

  Session session = database::get_session();
  std::vector<std::string> context_ids;
  {
    auto st = session.prepare(
        "SELECT context_id FROM conversation_context WHERE conversation_id = ? ORDER BY attached_at");
    st.bind(1, conversation_id);
    while (st.step()) context_ids.push_back(st.column_text(0));
  }
  struct Best {
    float score;
    // Shares ownership, so the ids and rows stay valid even if a writer clears the map meanwhile.
    std::shared_ptr<const ContextVectors> context;
    std::string context_id;
    std::size_t row;
  };
  std::vector<Best> best;
  for (const auto& id : context_ids) {
    auto vectors = context_vectors(session, id, settings.EMBEDDING_MODEL, dim);
    // Up to top_k rows from each context are enough, since no context can place more than that in
    // the final list. With top_k 8 and 3 contexts, at most 24 candidates are sorted.
    for (const auto& [row, score] : cosine_top_k(vectors->rows, dim, q, top_k)) {
      best.push_back({score, vectors, id, row});
    }
  }
  // Stable, so equal scores from different contexts keep the order in which those contexts were
  // attached.
  std::stable_sort(best.begin(), best.end(),
                   [](const Best& a, const Best& b) { return a.score > b.score; });
  if (best.size() > top_k) best.resize(top_k);

  // Hits often share a source or a context; these maps read each name once per call. A missing
  // source row is remembered as two empty strings, so it is not looked up again.
  std::map<std::string, std::pair<std::string, std::string>> sources;  // id → ref, name
  std::map<std::string, std::string> contexts;
  for (const auto& b : best) {
    RetrievalHit h;
    h.context_id = b.context_id;
    h.source_id = b.context->source_ids[b.row];
    h.score = b.score;
    // The text is not kept with the vectors. A chunk deleted since they were read gives a hit with
    // empty text.
    h.text = column_or_empty(session, "SELECT text FROM context_chunk WHERE id = ?",
                             b.context->ids[b.row]);
    if (!sources.contains(h.source_id)) {
      auto st = session.prepare("SELECT source_ref, display_name FROM context_source WHERE id = ?");
      st.bind(1, h.source_id);
      if (st.step()) {
        sources[h.source_id] = {st.column_text(0), st.column_text(1)};
      } else {
        sources[h.source_id] = {};
      }
    }
    if (!contexts.contains(h.context_id)) {
      contexts[h.context_id] =
          column_or_empty(session, "SELECT name FROM context_entry WHERE id = ?", h.context_id);
    }
    h.source_ref = sources[h.source_id].first;
    h.display_name = sources[h.source_id].second;
    h.context_name = contexts[h.context_id];
    hits.push_back(std::move(h));
  }
  return hits;
}

net::awaitable<std::vector<RetrievalHit>> retrieve(std::string conversation_id, std::string query,
                                                   std::int64_t top_k) {
  std::vector<RetrievalHit> hits;
  if (top_k <= 0 || halvo::text::trimmed(query, halvo::text::kWhitespace).empty()) co_return hits;
  try {
    // Checked before embedding, so a conversation without attached chunks costs no call to the
    // model gateway.
    if (!has_attached_chunks(conversation_id)) co_return hits;
  } catch (const std::exception& e) {
    spdlog::warn("Context retrieval failed: {}", net::log_safe(e.what()));
    co_return hits;
  }
  std::vector<double> qv;
  try {
    qv = co_await embed_query(query);
  } catch (const std::exception& e) {
    spdlog::warn("Context retrieval: query embed failed: {}", net::log_safe(e.what()));
    co_return hits;
  }
  // embed_query reports a failed embedding as a zero vector rather than by throwing, so that case
  // has to be caught here.
  if (qv.empty() || is_zero_vector(qv)) co_return hits;
  const std::vector<float> q = to_floats(qv);
  const auto k = static_cast<std::size_t>(top_k);
  try {
    // The lambda borrows locals of this coroutine; they stay alive because the coroutine is
    // suspended until the offloaded work ends.
    hits = co_await net::offload([&conversation_id, &q, k] { return retrieve_near(conversation_id, q, k); });
  } catch (const std::exception& e) {
    spdlog::warn("Context retrieval failed: {}", net::log_safe(e.what()));
    hits.clear();
  }
  co_return hits;
}

}  // namespace vexo::memory
