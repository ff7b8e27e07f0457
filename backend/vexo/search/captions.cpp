/*
 * Makes images findable by meaning: a vision model describes a picture, the description is
 * embedded as a vector, and a query is compared with the stored vectors. Captioning returns text
 * and stores nothing; the embedding functions take path and text pairs and write to the
 * document_embeddings table under the shared database write lock. The backfill closes gaps in that
 * table after a change of model or dimension, and the search reads only rows that fit the current
 * settings. Failed embedding calls are logged and come back as an empty result, false or 0, while
 * database errors pass on to the caller.
 */
#include "vexo/search/captions.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "net/http.h"
#include "net/runtime.h"
#include "net/task.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/database/fts.h"
#include "vexo/database/sqlite.h"
#include "vexo/llm/llm_client.h"
#include "vexo/memory/embeddings.h"
#include "vexo/memory/vector_store.h"
#include "vexo/search/images.h"
#include "vexo/search/kinds.h"

namespace vexo::search {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace fts = database::fts;

namespace {

// The two key names asked for here are the ones parse_vision_response looks up; change them
// together.
constexpr const char* kInstruction =
    "Describe this image for search indexing. Answer with a JSON object holding \"caption\" "
    "(one sentence) and \"keywords\" (a list of keyword strings). Give 6 to 7 keywords covering "
    "the subject, the setting, the colours, the mood and the objects. Keep the caption under 15 "
    "words.";

// Returns null when the gateway has no client to offer, and the caller must check for that.
std::shared_ptr<llm::LLMClient> vision_client(const config::Settings& s) {
  if (vision_route(s) == VisionRoute::Direct) {
    return std::make_shared<llm::OpenAIClient>(s.OPENAI_API_KEY);
  }
  try {
    return llm::get_llm_client(s.VISION_MODEL);
  } catch (const llm::LlmUnavailable&) {
    return nullptr;
  }
}

std::vector<float> unit(const std::vector<double>& v) {
  std::vector<float> f = memory::to_floats(v);
  memory::normalise(f);
  return f;
}

// One lock, one transaction and one time stamp cover the whole batch, and the commit comes after
// the last row. The lock is taken before the shared writer connection is touched.
void store_rows(const std::vector<std::pair<std::string, std::vector<double>>>& rows,
                const std::string& model) {
  const std::string stamp = fts::utc_stamp();
  std::lock_guard lock(fts::db_write_lock());
  auto& db = fts::writer();
  database::Transaction t(db);
  auto q = db.prepare(
      "INSERT OR REPLACE INTO document_embeddings (path, embedding, dim, model, created_at) "
      "VALUES (?, ?, ?, ?, ?)");
  for (const auto& [path, vec] : rows) {
    const auto floats = memory::to_floats(vec);
    const auto blob = memory::pack_vector(floats);
    // The dimension recorded is the vector's real length, not the configured one, so the backfill
    // and the search can recognise a row that does not fit.
    q.bind(1, path).bind_blob(2, blob).bind(3, static_cast<std::int64_t>(floats.size()));
    q.bind(4, model).bind(5, stamp);
    q.run();
    // SQLite refuses new bindings on a statement that has run until it is reset.
    q.reset();
  }
  t.commit();
}

}  // namespace

// The direct route needs both the user's key and the developer mode; either one alone leaves the
// gateway.
VisionRoute vision_route(const config::Settings& s) {
  return !s.OPENAI_API_KEY.empty() && s.HALVO_PHONE_DEV_MODE ? VisionRoute::Direct
                                                             : VisionRoute::Gateway;
}

// Turns the model's reply into one searchable line: {"caption": "A cat", "keywords": ["cat",
// "sofa"]} becomes "A cat. cat, sofa". A reply that is not a JSON object, or one that yields no
// text, is returned as it came.
std::string parse_vision_response(std::string_view answer) {
  std::string text = halvo::text::trimmed(answer);
  if (text.starts_with("```")) {
    std::string kept;
    std::size_t start = 0;
    // Drops the lines that start with a code fence and joins the rest. A reply with fences and
    // JSON all on one line loses that line, fails to parse, and so comes back unchanged.
    while (start <= text.size()) {
      const auto end = text.find('\n', start);
      const std::string line =
          text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!halvo::text::trim(line).starts_with("```")) {
        if (!kept.empty()) kept += '\n';
        kept += line;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    text = halvo::text::trimmed(kept);
  }
  // The overload with an error code is used because a reply that is not JSON is an expected case
  // and must not throw.
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::string(answer);
  const auto& o = v.as_object();
  std::string caption;
  if (const auto* c = o.if_contains("caption")) {
    // A value of another type than asked for is kept as its JSON text rather than lost.
    caption = c->is_string() ? std::string(c->as_string()) : json::serialize(*c);
  }
  std::string keywords;
  if (const auto* k = o.if_contains("keywords")) {
    if (k->is_array()) {
      for (const auto& item : k->as_array()) {
        if (!keywords.empty()) keywords += ", ";
        keywords += item.is_string() ? std::string(item.as_string()) : json::serialize(item);
      }
    } else {
      keywords = k->is_string() ? std::string(k->as_string()) : json::serialize(*k);
    }
  }
  std::string out = caption;
  if (!keywords.empty()) out += (out.empty() ? "" : ". ") + keywords;
  return out.empty() ? std::string(answer) : out;
}

// Gives no value when the kind has no captions, the search is switched off, the picture cannot be
// prepared, no client is available, or the model fails or says nothing. The path is taken by value
// so that it lives in the coroutine while the worker reads it.
net::awaitable<std::optional<std::string>> describe_image(fs::path file) {
  const std::string name = file.filename().string();
  if (!is_caption_kind(extension_of(file))) {
    spdlog::debug("Vision: no caption for the kind of {}", name);
    co_return std::nullopt;
  }
  const config::Settings& s = config::settings();
  if (!s.AI_SEARCH_ENABLED) co_return std::nullopt;
  std::string b64;
  try {
    const int max_side = s.VISION_MAX_PIXELS;
    // Decoding and shrinking run off the event loop, which would otherwise stand still for the
    // length of the work.
    const Jpeg jpeg = co_await net::offload([&file, max_side] { return vision_jpeg(file, max_side); });
    b64 = base64(jpeg.bytes);
  } catch (const std::exception& e) {
    spdlog::warn("Vision downsample failed for {}: {}", name, e.what());
    co_return std::nullopt;
  }
  auto client = vision_client(s);
  if (!client) {
    spdlog::warn("Vision: Orbek proxy unavailable");
    co_return std::nullopt;
  }
  try {
    json::array content;
    content.push_back(json::object{{"type", "text"}, {"text", kInstruction}});
    // The picture travels inside the request as a data URL, so the model's service needs no access
    // to the file.
    content.push_back(json::object{
        {"type", "image_url"},
        {"image_url", json::object{{"url", "data:image/jpeg;base64," + b64}, {"detail", "low"}}}});
    json::array messages;
    messages.push_back(json::object{{"role", "user"}, {"content", std::move(content)}});
    const std::string answer = halvo::text::trimmed(
        co_await client->complete(s.VISION_MODEL, std::move(messages), 0.3, kVisionMaxTokens));
    if (answer.empty()) {
      spdlog::warn("Vision empty response for {}", name);
      co_return std::nullopt;
    }
    std::string parsed = parse_vision_response(answer);
    spdlog::debug("Vision caption for {}: {}", name, parsed);
    co_return parsed;
  } catch (const std::exception& e) {
    spdlog::warn("Vision describe failed for {}: {}: {}", name, net::exception_type_name(e),
                 e.what());
    co_return std::nullopt;
  }
}

// Returns true only once the row is stored. Empty text, a failed call and an all-zero vector give
// false; a zero vector has no direction, so a cosine score against it would mean nothing.
net::awaitable<bool> embed_and_store(std::string path, std::string text) {
  if (text.empty()) co_return false;
  std::vector<double> vec;
  try {
    vec = co_await memory::embed_query(text);
  } catch (const std::exception& e) {
    spdlog::debug("Embedding failed for {}: {}", path, e.what());
    co_return false;
  }
  if (vec.empty() || memory::is_zero_vector(vec)) co_return false;
  const std::string model = config::settings().EMBEDDING_MODEL;
  std::vector<std::pair<std::string, std::vector<double>>> rows{{path, std::move(vec)}};
  co_await net::offload([&rows, &model] {
    store_rows(rows, model);
    return 0;
  });
  co_return true;
}

// Embeds all texts in one call and returns how many rows were stored, which can be fewer than the
// items given. Empty texts are removed first, so that vector i belongs to kept[i].
net::awaitable<int> embed_and_store_many(std::vector<std::pair<std::string, std::string>> items) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& it : items)
    if (!it.second.empty()) kept.push_back(std::move(it));
  if (kept.empty()) co_return 0;
  std::vector<std::string> texts;
  for (const auto& it : kept) texts.push_back(it.second);
  std::vector<std::vector<double>> vectors;
  try {
    vectors = co_await memory::embed_texts(std::move(texts));
  } catch (const std::exception& e) {
    spdlog::debug("Batch embed failed: {}", e.what());
    co_return 0;
  }
  // Vectors and paths are matched by position alone. With a different count a vector could land on
  // the wrong path, so the whole batch is given up.
  if (vectors.size() != kept.size()) {
    spdlog::debug("Batch embed length mismatch: {} vectors for {} texts", vectors.size(),
                  kept.size());
    co_return 0;
  }
  std::vector<std::pair<std::string, std::vector<double>>> rows;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Only this item is skipped; the others in the batch are still stored.
    if (vectors[i].empty() || memory::is_zero_vector(vectors[i])) continue;
    rows.emplace_back(kept[i].first, std::move(vectors[i]));
  }
  if (rows.empty()) co_return 0;
  const std::string model = config::settings().EMBEDDING_MODEL;
  co_await net::offload([&rows, &model] {
    store_rows(rows, model);
    return 0;
  });
  co_return static_cast<int>(rows.size());
}

// Deletes rows made with another model or dimension, then embeds the image descriptions that have
// no row for the current model. The order matters: the query then also finds the images whose old
// rows were just deleted.
net::awaitable<int> backfill_missing_embeddings(int chunk_size) {
  const config::Settings& s = config::settings();
  if (!s.AI_SEARCH_ENABLED) co_return 0;
  const std::string model = s.EMBEDDING_MODEL;
  const int dim = s.EMBEDDING_DIMENSIONS;
  std::vector<std::pair<std::string, std::string>> todo;
  int pruned = 0;
  co_await net::offload([&] {
    {
      std::lock_guard lock(fts::db_write_lock());
      auto& db = fts::writer();
      db.prepare("DELETE FROM document_embeddings WHERE dim != ? OR model != ?")
          .bind(1, dim)
          .bind(2, model)
          .run();
      // Read while the write lock is still held, before another write on this connection can
      // change the count.
      pruned = db.changes();
    }
    fts::with_reader([&](database::Database& db) {
      auto q = db.prepare(
          "SELECT m.path, f.content FROM document_index_meta AS m JOIN document_fts AS f "
          "ON f.path = m.path WHERE m.content_type = 'image' AND m.has_description = 1 AND "
          "NOT EXISTS (SELECT 1 FROM document_embeddings AS e WHERE e.path = m.path AND "
          "e.model = ?)");
      q.bind(1, model);
      while (q.step()) todo.emplace_back(q.column_text(0), q.column_text(1));
    });
    return 0;
  });
  if (pruned > 0) {
    spdlog::info(
        "Embedding backfill: pruned {} rows with stale dim/model (now expecting dim={}, "
        "model={})",
        pruned, dim, model);
  }
  if (todo.empty()) co_return 0;
  spdlog::info("Embedding backfill: {} image descriptions to embed", todo.size());
  int done = 0;
  // A chunk size of 0 or less would never advance the loop, so it counts as 1. Seven items with
  // size 3 give chunks of 3, 3 and 1.
  const std::size_t step = static_cast<std::size_t>(std::max(1, chunk_size));
  for (std::size_t start = 0, chunk = 0; start < todo.size(); start += step, ++chunk) {
    // The setting is read again before each chunk, so switching the search off stops a long run;
    // what earlier chunks stored stays.
    if (!config::settings().AI_SEARCH_ENABLED) {
      spdlog::info(
          "Embedding backfill: aborted after {} embedded — AI search processing toggled off",
          done);
      break;
    }
    std::vector<std::pair<std::string, std::string>> part(
        todo.begin() + static_cast<std::ptrdiff_t>(start),
        todo.begin() + static_cast<std::ptrdiff_t>(std::min(todo.size(), start + step)));
    // A chunk that fails adds 0 and the loop goes on. Its images still have no row, so a later
    // backfill picks them up again.
    done += co_await embed_and_store_many(std::move(part));
    if (chunk % 5 == 0 && done > 0) spdlog::debug("Embedding backfill: {} embedded so far", done);
  }
  if (done > 0) spdlog::info("Embedding backfill: stored {} new embeddings", done);
  co_return done;
}

// Needs the hits sorted best first, as it stops at the first one below the cutoff. With threshold
// 0.3, gap 0.15 and scores 0.8, 0.7 and 0.6, the cutoff is max(0.3, 0.65) and two hits stay. With
// a best score of 0.4 the threshold of 0.3 decides instead.
std::vector<SemanticHit> adaptive_cut(const std::vector<SemanticHit>& sorted, double threshold,
                                      double top_relative_gap) {
  std::vector<SemanticHit> out;
  if (sorted.empty()) return out;
  const double cutoff = std::max(threshold, sorted.front().score - top_relative_gap);
  for (const auto& h : sorted) {
    // Compared at float precision, as the scores were computed.
    if (static_cast<float>(h.score) < static_cast<float>(cutoff)) break;
    out.push_back(h);
  }
  return out;
}

// Scores each stored vector of the current model against the query, without an index. Because
// adaptive_cut runs on the best hits afterwards, the result can be shorter than the limit, or
// empty.
net::awaitable<std::vector<SemanticHit>> search_local_semantic(std::string query, int limit,
                                                                double threshold,
                                                                double top_relative_gap) {
  const config::Settings& s = config::settings();
  if (!s.AI_SEARCH_ENABLED || halvo::text::trim(query).empty()) co_return std::vector<SemanticHit>{};
  std::vector<double> qv;
  try {
    qv = co_await memory::embed_query(query);
  } catch (const std::exception& e) {
    spdlog::debug("Semantic search embedding failed: {}", e.what());
    co_return std::vector<SemanticHit>{};
  }
  if (qv.empty() || memory::is_zero_vector(qv)) co_return std::vector<SemanticHit>{};
  const std::string model = s.EMBEDDING_MODEL;
  const std::size_t dim = static_cast<std::size_t>(s.EMBEDDING_DIMENSIONS);
  const std::vector<float> q = unit(qv);
  // A query vector of another length than configured cannot be compared with the stored rows, so
  // there are no hits.
  if (q.size() != dim) co_return std::vector<SemanticHit>{};
  std::vector<SemanticHit> sorted;
  co_await net::offload([&] {
    std::vector<std::string> paths;
    std::vector<float> rows;
    fts::with_reader([&](database::Database& db) {
      auto st = db.prepare("SELECT path, embedding, dim FROM document_embeddings WHERE model = ?");
      st.bind(1, model);
      while (st.step()) {
        if (static_cast<std::size_t>(st.column_int(2)) != dim) continue;
        const auto blob = st.column_blob(1);
        // A stored vector takes 4 bytes for each float, so 768 dimensions need 3072 bytes; a row
        // of another size is skipped rather than misread.
        if (blob.size() != dim * 4) continue;
        auto v = memory::unpack_vector(blob, dim);
        memory::normalise(v);
        // The vectors lie end to end in one array: paths[i] belongs to the dim floats from i * dim
        // on. A row must therefore be added to both lists or to neither, which is why the checks
        // come first.
        rows.insert(rows.end(), v.begin(), v.end());
        paths.push_back(st.column_text(0));
      }
    });
    if (paths.empty()) return 0;
    // A limit of 0 or less still asks for one hit.
    const auto top = memory::cosine_top_k(rows, dim, q, static_cast<std::size_t>(std::max(limit, 1)));
    for (const auto& [i, score] : top) sorted.push_back(SemanticHit{paths[i], score});
    return 0;
  });
  co_return adaptive_cut(sorted, threshold, top_relative_gap);
}

}  // namespace vexo::search
