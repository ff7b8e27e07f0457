/*
 * Runs five search tiers side by side and passes on the results of each as soon as it finishes, so
 * a slow tier does not hold up a quick one. run_cascading_search starts a run_tier coroutine per
 * tier; these put their results in a shared Cascade and wake the loop that feeds the sink.
 * stream_unified_search supplies a sink that drops results already sent and writes the rest as
 * server-sent events. A tier that fails with a standard exception logs it and counts as empty, so
 * the others go on. The shared state has no lock and relies on the executor running these
 * coroutines one at a time.
 */
#include "vexo/search/cascade.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <set>

#include "net/http.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/py_json.h"
#include "vexo/config/settings.h"
#include "vexo/database/fts.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/cloud_json.h"
#include "vexo/memory/embeddings.h"
#include "vexo/search/captions.h"
#include "vexo/search/kinds.h"
#include "vexo/search/system_search.h"
#include "vexo/utils/utf8.h"

namespace vexo::search {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace fts = database::fts;

namespace {

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// A time of 0 stands for unknown and is shown as the present moment, not as 1970.
std::string modified_of(std::int64_t mtime_ns) {
  if (mtime_ns == 0) {
    mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  }
  return iso_utc(mtime_ns);
}

// A null in the row is treated like a missing key; an empty string or a zero is kept.
json::value text_or(const json::object& row, const char* key, json::value fallback) {
  const auto* v = row.if_contains(key);
  if (!v || v->is_null()) return fallback;
  return *v;
}

// A local file's result, fields in the tiers' order.
json::object local_result(const std::string& path, std::int64_t size, std::int64_t mtime_ns,
                          std::string snippet, const char* source, double score) {
  const fs::path p(path);
  json::object o;
  o["path"] = path;
  o["name"] = p.filename().string();
  o["parent"] = p.parent_path().string();
  o["extension"] = extension_of(p);
  o["size"] = size;
  o["modified"] = modified_of(mtime_ns);
  o["snippet"] = std::move(snippet);
  o["source"] = source;
  o["score"] = round3(score);
  return o;
}

json::array to_array(std::vector<json::object> items) {
  json::array out;
  for (auto& o : items) out.push_back(std::move(o));
  return out;
}

// State shared by the reading loop and the tiers. It is held by shared_ptr because a tier may
// still be winding down after the loop has returned. `left` counts the tiers that have not
// finished, and `wake` is a timer used as an event: it is set never to expire, and cancelling it
// wakes the loop.
struct Cascade {
  explicit Cascade(asio::any_io_executor ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
  std::deque<std::pair<std::string, json::array>> ready;
  int left = 0;
  asio::steady_timer wake;
  // One signal per tier, since a cancellation slot holds a single handler.
  asio::cancellation_signal signals[5];
};

using TierFn = asio::awaitable<json::array> (*)(std::string, int);
// The order matches the indexes of Cascade::signals. The number five is also written out in that
// array, in the start value of `left` and in the loop that starts the tiers, so a new tier needs
// all of them changed.
constexpr std::pair<const char*, TierFn> kTiers[] = {{"title", title_search},
                                                     {"fts", fts_search},
                                                     {"semantic", semantic_search},
                                                     {"vision_semantic", vision_semantic_search},
                                                     {"system", system_search}};

// The arguments are taken by value because the coroutine is detached and may outlive the caller's
// frame.
asio::awaitable<void> run_tier(std::shared_ptr<Cascade> c, int index, std::string query, int limit) {
  json::array results;
  try {
    results = co_await kTiers[index].second(std::move(query), limit);
  } catch (const std::exception& e) {
    spdlog::debug("Search tier '{}' error: {}", kTiers[index].first, e.what());
  }
  // Empty results are not queued, so the sink never sees a tier without hits.
  if (!results.empty()) c->ready.emplace_back(kTiers[index].first, std::move(results));
  // Reached after a caught failure as well; without it the loop would wait forever for this tier.
  --c->left;
  // This wakes the loop only if it is waiting at that moment. If it is busy in the sink the call
  // has no effect, which is why the loop looks at `ready` and `left` again before each wait.
  c->wake.cancel();
}

}  // namespace

asio::awaitable<void> run_cascading_search(std::string query, int limit, TierSink sink) {
  const auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Cascade>(ex);
  // Set before any tier starts, as each one counts it down when it ends.
  c->left = 5;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ex, run_tier(c, i, query, limit),
                   asio::bind_cancellation_slot(c->signals[i].slot(), asio::detached));
  }
  for (;;) {
    while (!c->ready.empty()) {
      // Moved out and popped before the sink is awaited, because other tiers may add to the queue
      // meanwhile.
      auto [tier, results] = std::move(c->ready.front());
      c->ready.pop_front();
      // A false from the sink ends the search: the tiers still running are told to stop, and the
      // loop returns without waiting for them.
      if (!co_await sink(std::move(tier), std::move(results))) {
        for (auto& s : c->signals) s.emit(asio::cancellation_type::terminal);
        co_return;
      }
    }
    // Checked only after the queue is drained, so the results of the last tier are delivered
    // before the loop ends.
    if (c->left == 0) break;
    boost::system::error_code ec;
    c->wake.expires_at(std::chrono::steady_clock::time_point::max());
    // The wake-up arrives as an aborted wait. redirect_error puts it in `ec`, which is ignored,
    // instead of throwing out of the loop.
    co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Searches document titles in all the accounts the user can reach. Every hit scores 1.0, so the
// scores do not rank title hits among themselves.
asio::awaitable<json::array> title_search(std::string query, int limit) {
  json::array out;
  try {
    auto client = llm::cloud_db_client();
    if (!client || !client->is_available()) co_return out;
    const json::object accounts = co_await client->get_accessible_accounts();
    if (accounts.empty()) co_return out;
    std::vector<std::string> ids;
    for (const auto& kv : accounts) ids.emplace_back(kv.key());
    const json::array rows = co_await client->docs_search_files_multi(ids, query, limit);
    for (const auto& r : rows) {
      if (!r.is_object()) continue;
      const auto& row = r.as_object();
      // Stays "user" when the row's organisation is not among the accounts or has no slug.
      std::string slug = "user";
      const std::string org = llm::cloud_json::text(row, "org_uuid");
      if (const auto* a = accounts.if_contains(org); a && a->is_object()) {
        const std::string s = llm::cloud_json::text(a->as_object(), "slug");
        if (!s.empty()) slug = s;
      }
      // Falls back from the update time to the creation time, then to an empty string.
      json::value modified = text_or(row, "updated_at", nullptr);
      if (modified.is_null()) modified = text_or(row, "created_at", "");
      json::object o;
      o["id"] = text_or(row, "id", "");
      o["title"] = text_or(row, "title", nullptr);
      o["filename"] = text_or(row, "filename", nullptr);
      o["file_type"] = text_or(row, "file_type", nullptr);
      o["size"] = text_or(row, "size", 0);
      o["modified"] = modified;
      o["num_pages"] = text_or(row, "num_pages", nullptr);
      o["summary"] = text_or(row, "summary", nullptr);
      o["account_slug"] = slug;
      o["source"] = "title";
      o["score"] = 1.0;
      out.push_back(std::move(o));
    }
  } catch (const std::exception& e) {
    spdlog::debug("Title search failed: {}", e.what());
    // Drops rows already converted, so a failure gives no results rather than some of them.
    out.clear();
  }
  co_return out;
}

asio::awaitable<json::array> fts_search(std::string query, int limit) {
  try {
    // The query runs off the loop's thread. Capturing by reference works because this coroutine's
    // frame stays alive while it awaits the result.
    const auto hits = co_await net::offload([&query, limit] { return fts::search_fts(query, limit); });
    if (hits.empty()) co_return json::array{};
    double lo = hits.front().rank, hi = hits.front().rank;
    for (const auto& h : hits) {
      lo = std::min(lo, h.rank);
      hi = std::max(hi, h.rank);
    }
    // When all ranks are equal, as with a single hit, the range would be 0; using 1 avoids the
    // division by zero and gives every hit a score of 1.
    const double range = hi - lo == 0 ? 1.0 : hi - lo;
    std::vector<json::object> items;
    for (const auto& h : hits) {
      const char* source = h.content_type == "image" && h.has_description ? "vision" : "fts";
      // Turns ranks, where lower is better, into scores from 1 down to 0: ranks −8, −5 and −2 give
      // 1, 0.5 and 0. The scores are relative to this result list, so the worst hit gets 0 however
      // well it matches.
      items.push_back(local_result(h.path, h.size, h.mtime_ns, h.snippet, source,
                                   1.0 - (h.rank - lo) / range));
    }
    co_await enrich_last_used(items);
    co_return to_array(std::move(items));
  } catch (const std::exception& e) {
    spdlog::debug("FTS search failed: {}", e.what());
  }
  co_return json::array{};
}

// Searches document contents by vector, only in the current organisation, unlike title_search. The
// setting, the client and the file list are checked first, so no embedding is requested when there
// is nothing to search.
asio::awaitable<json::array> semantic_search(std::string query, int limit) {
  json::array out;
  try {
    if (!config::settings().AI_SEARCH_ENABLED) co_return out;
    auto client = llm::cloud_db_client();
    if (!client || !client->is_available()) co_return out;
    const auto org = co_await client->get_org_id();
    if (!org) co_return out;
    auto ids = co_await client->docs_list_file_ids(*org);
    if (ids.empty()) co_return out;
    auto vec = co_await memory::embed_query(query);
    const json::array chunks = co_await client->docs_vector_search(std::move(vec), std::move(ids), 0.3, limit);
    std::set<std::string> seen;
    for (const auto& c : chunks) {
      if (!c.is_object()) continue;
      const auto& row = c.as_object();
      const std::string id = llm::cloud_json::text(row, "file_id");
      // Several chunks of one file can match. Only the first one returned is kept, so the order of
      // the rows decides which text and score stand for the file.
      if (!seen.insert(id).second) continue;
      double similarity = 0;
      if (const auto* s = row.if_contains("similarity"); s && s->is_number()) similarity = s->to_number<double>();
      json::object o;
      o["id"] = id;
      o["chunk_content"] = std::string(utils::utf8_prefix(llm::cloud_json::text(row, "content"), 200));
      o["similarity"] = similarity;
      o["source"] = "semantic";
      o["score"] = round3(similarity);
      out.push_back(std::move(o));
    }
  } catch (const std::exception& e) {
    spdlog::debug("Semantic search failed: {}", e.what());
    out.clear();
  }
  co_return out;
}

asio::awaitable<json::array> vision_semantic_search(std::string query, int limit) {
  try {
    if (!config::settings().AI_SEARCH_ENABLED) co_return json::array{};
    // Leaves the threshold and the gap at their defaults, 0.24 and 0.1.
    const auto hits = co_await search_local_semantic(query, limit);
    if (hits.empty()) co_return json::array{};
    std::vector<json::object> items;
    // The index reads run off the loop's thread. `items` is filled there while this coroutine is
    // suspended, so the two never touch it at once.
    co_await net::offload([&] {
      for (const auto& h : hits) {
        const auto meta = fts::read_meta(h.path);
        // A vector whose path has no index entry is skipped, so fewer results than hits can come
        // back.
        if (!meta) continue;
        const std::string content = fts::read_content(h.path).value_or("");
        items.push_back(local_result(h.path, meta->size, meta->mtime_ns,
                                     std::string(utils::utf8_prefix(content, 200)),
                                     "vision_semantic", h.score));
      }
      return 0;
    });
    co_await enrich_last_used(items);
    co_return to_array(std::move(items));
  } catch (const std::exception& e) {
    spdlog::debug("Vision semantic search failed: {}", e.what());
  }
  co_return json::array{};
}

asio::awaitable<json::array> system_search(std::string query, int limit) {
  try {
    if (config::settings().FILESYSTEM_MODE != "full") co_return json::array{};
    const std::string cleaned = sanitize_query(query);
    // Queries shorter than two characters after cleaning are not sent to the platform's search.
    if (utils::utf8_length(cleaned) < 2) co_return json::array{};
    const auto found = co_await platform_search(cleaned, limit);
    // Scoring uses the query as typed, trimmed and in lower case, while the platform search above
    // received the cleaned form.
    const std::string whole = halvo::text::ascii_lower(halvo::text::trim(query));
    const auto words = query_words(whole);
    std::vector<json::object> items;
    for (const auto& h : found.hits) {
      const std::string n = halvo::text::ascii_lower(h.name);
      const std::string f = halvo::text::ascii_lower(fs::path(h.parent).filename().string());
      json::object o = to_json(h);
      o["source"] = "system";
      // Scales the rank down by four: a rank of 3 becomes 0.75.
      o["score"] = round3(rank_score(n, f, whole, words) / 4.0);
      items.push_back(std::move(o));
    }
    co_await enrich_last_used(items);
    co_return to_array(std::move(items));
  } catch (const std::exception& e) {
    spdlog::debug("System search failed: {}", e.what());
  }
  co_return json::array{};
}

asio::awaitable<void> stream_unified_search(std::string query, int limit, ChunkWriter write) {
  // The sink below uses `sent` and `total` by reference. That holds because it is called only from
  // the loop awaited here, not from the detached tiers.
  std::set<std::string> sent;
  std::int64_t total = 0;
  co_await run_cascading_search(
      std::move(query), limit,
      [&](std::string tier, json::array results) -> asio::awaitable<bool> {
        json::array kept;
        for (auto& r : results) {
          if (!r.is_object()) continue;
          const auto& o = r.as_object();
          // Local files are known by their path and cloud documents by their id, so a document
          // found by both title and content has the same key. Whichever tier finishes first keeps
          // its version of the result.
          std::string key = llm::cloud_json::text(o, "path");
          if (key.empty()) key = llm::cloud_json::text(o, "id");
          if (key.empty() || !sent.insert(key).second) continue;
          // `o` refers into `r`, so it must not be read after this move.
          kept.push_back(std::move(r));
        }
        total += static_cast<std::int64_t>(kept.size());
        // A tier that brought only repeats writes no event, but the search goes on.
        if (kept.empty()) co_return true;
        json::object event;
        event["tier"] = tier;
        event["results"] = std::move(kept);
        const std::string chunk = net::sse_event(spaced_json(event, true), "tier");
        co_return co_await write(chunk);
      });
  json::object done;
  done["total"] = total;
  const std::string last = net::sse_event(spaced_json(done, true), "done");
  // Also reached when an earlier write returned false, since the cascade then simply returns. The
  // answer to this last write is not used.
  co_await write(last);
}

}  // namespace vexo::search
