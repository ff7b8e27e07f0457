// The vector store's query as search_memory makes it (10,000 chunks of 3,072 dimensions of one
// account, top 10) beside the physical limit of an exact scan, one streaming read of the same
// matrix from memory; its top 10 checked against a double-precision scalar scan. Then
// retrieval from the contexts pinned to a conversation (2,000 chunks of 3,072 dimensions in the
// backend's database), the query's embedding excluded. All in the same run, in a temporary
// folder removed afterwards.
#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <spdlog/spdlog.h>

#include "timing.h"
#include "vexo/config/settings.h"
#include "vexo/database/db.h"
#include "vexo/database/db_time.h"
#include "vexo/database/settings_db.h"
#include "vexo/memory/context_retrieval.h"
#include "vexo/memory/vector_store.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace vexo;

namespace {

// With 3,072 floats of 4 bytes each, the rows come to about 123 MB, so a scan of them is bound by
// memory speed and not by the caches.
constexpr std::size_t kChunks = 10'000;
constexpr std::size_t kDim = 3072;
constexpr std::size_t kTop = 10;
constexpr std::size_t kContextChunks = 2'000;
constexpr int kRuns = 30;

using bench::median_ms;
using bench::ms_since;

// Normally distributed components give directions spread evenly over the sphere. The vectors are
// not scaled to length 1. Each call moves `rng` on, so the order of calls decides which vector
// comes out.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDim);
  for (auto& x : v) x = d(rng);
  return v;
}

// The best `k` rows by cosine, in double precision, one row at a time.
std::vector<std::size_t> scalar_top(const std::vector<std::vector<float>>& rows,
                                    const std::vector<float>& q, std::size_t k) {
  // The query's squared length is the same for each row, so it is summed once. Each row adds its
  // own, and dot / sqrt(n * qn) is the cosine.
  double qn = 0;
  for (float x : q) qn += static_cast<double>(x) * x;
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double dot = 0, n = 0;
    for (std::size_t j = 0; j < kDim; ++j) {
      dot += static_cast<double>(rows[i][j]) * q[j];
      n += static_cast<double>(rows[i][j]) * rows[i][j];
    }
    scored.emplace_back(dot / std::sqrt(n * qn), i);
  }
  // Puts only the first k places in order, highest cosine first. k must not exceed the number of
  // rows.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(scored[i].second);
  return out;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  // The process id in the name keeps runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("halvo-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Installed before init_db(), so that the data path already points into the temporary folder
  // when the database is set up.
  auto& settings = config::install_settings(config::Settings::build(
      {{"HALVO_PHONE_DATA_PATH", (dir / "data").string()},
       {"HALVO_PHONE_ENV_FILE", (dir / "user.env").string()}},
      dir / "program"));
  settings.ensure_data_directories();
  database::init_db();

  // A fixed seed, so each run with the same standard library measures the same rows and the same
  // query.
  std::mt19937 rng(42);
  std::vector<std::vector<float>> rows;
  rows.reserve(kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) rows.push_back(random_vector(rng));

  // ---- the store's query ----
  memory::VectorStore store(dir / "vectors.db");
  const std::string collection = "memory_chunks/user/org";
  // Written into each record's metadata and passed as the query's filter as well, so the filter
  // lets all 10,000 chunks through and the query has to rank every one.
  const json::object account{{"user_id", "user"}, {"org_uuid", "org"}};
  const auto t_write = Clock::now();
  // Twenty batches of 500.
  for (std::size_t start = 0; start < kChunks; start += 500) {
    std::vector<memory::VectorRecord> batch;
    for (std::size_t i = start; i < std::min(kChunks, start + 500); ++i) {
      json::object meta = account;
      meta["category"] = "deep_memory";
      // The row number in the id is read back below to compare the hits with the scalar scan. The
      // vector is copied, since `rows` is needed again for the matrix, that scan and the context
      // chunks.
      batch.push_back({"mem_" + std::to_string(i), "## item " + std::to_string(i), meta, rows[i]});
    }
    store.upsert(collection, std::move(batch));
  }
  const double write_ms = ms_since(t_write);
  const auto q = random_vector(rng);
  const auto t_first = Clock::now();
  // Timed on its own, because the first query also pays for loading; the median below shows the
  // store once it is warm.
  auto hits = store.query(collection, q, kTop, account);
  const double first_ms = ms_since(t_first);
  const double query_ms = median_ms(kRuns, [&] { hits = store.query(collection, q, kTop, account); });

  // The reference: the unit vectors read once, as the scan reads them.
  std::vector<float> matrix(kChunks * kDim);
  for (std::size_t i = 0; i < kChunks; ++i) {
    // The rows lie end to end, row i from i * 3072 on, so row 2 starts at 6144. Only the cost of
    // reading matters here, not the sum.
    std::copy(rows[i].begin(), rows[i].end(), matrix.begin() + static_cast<std::ptrdiff_t>(i * kDim));
  }
  // A volatile target makes the compiler keep the sum; with an unused result the whole read could
  // be optimised away.
  volatile float sink = 0;
  const double stream_ms = median_ms(kRuns, [&] {
    sink = Eigen::Map<const Eigen::VectorXf>(matrix.data(), static_cast<Eigen::Index>(matrix.size())).sum();
  });
  (void)sink;

  const auto want = scalar_top(rows, q, kTop);
  std::size_t agree = 0;
  for (const auto& h : hits) {
    // Skips "mem_": "mem_42" gives row 42. The order of the hits is not compared, only whether
    // each is among the expected ten, so nine matches give a recall of 0.90.
    const std::size_t id = std::stoul(h.id.substr(4));
    agree += std::find(want.begin(), want.end(), id) != want.end();
  }
  std::printf("memory store query, %zu chunks x %zu dims, top %zu: median %.2f ms (first, loading, %.0f ms; writing %.0f ms); "
              "streaming read of the matrix %.2f ms; ratio %.2fx (goal <= 1.25x); recall@%zu %.2f\n",
              kChunks, kDim, kTop, query_ms, first_ms, write_ms, stream_ms, query_ms / stream_ms, kTop,
              static_cast<double>(agree) / kTop);

  // ---- retrieval from pinned contexts ----
  {
    // The block ends the session before retrieval is timed.
    auto session = database::get_session();
    const auto now = database::utc_now();
    session.prepare("INSERT INTO context_entry (id, name, description, created_at, updated_at) VALUES ('ctx_b', 'Bench', '', ?, ?)")
        .bind(1, now).bind(2, now).run();
    // Four sources of 500 chunks each; together they must make up kContextChunks.
    for (int s = 0; s < 4; ++s) {
      session.prepare("INSERT INTO context_source (id, context_id, source_type, source_ref, display_name, status, error, "
                      "char_count, chunk_count, created_at, updated_at) VALUES (?, 'ctx_b', 'document', ?, ?, 'ready', NULL, 0, 500, ?, ?)")
          .bind(1, "cs_" + std::to_string(s)).bind(2, "/tmp/doc" + std::to_string(s) + ".md")
          .bind(3, "doc" + std::to_string(s) + ".md").bind(4, now).bind(5, now).run();
    }
    // Prepared once and run 2,000 times; it is reset before each new set of values is bound.
    auto insert = session.prepare(
        "INSERT INTO context_chunk (id, context_id, source_id, chunk_index, text, embedding, dim, model, created_at) "
        "VALUES (?, 'ctx_b', ?, ?, ?, ?, ?, ?, ?)");
    for (std::size_t i = 0; i < kContextChunks; ++i) {
      insert.reset();
      // Kept in a variable that lives until run(), so the bound blob stays valid whether or not
      // binding copies it.
      const auto bytes = memory::pack_vector(rows[i]);
      // Deals the chunks out to the sources in turn: chunk 7 goes to cs_3 with index 1, so the
      // indexes within each source run from 0 to 499.
      insert.bind(1, "cc_" + std::to_string(i)).bind(2, "cs_" + std::to_string(i % 4))
          .bind(3, static_cast<std::int64_t>(i / 4)).bind(4, std::string(2500, 'w'));
      insert.bind_blob(5, bytes);
      insert.bind(6, static_cast<std::int64_t>(kDim)).bind(7, settings.EMBEDDING_MODEL).bind(8, now);
      insert.run();
    }
    // Pins the context to 'conv', the conversation that retrieve_near() is asked about below.
    session.prepare("INSERT INTO conversation_context (conversation_id, context_id, attached_at) VALUES ('conv', 'ctx_b', ?)")
        .bind(1, now).run();
    session.commit();
  }
  std::vector<memory::RetrievalHit> found;
  const auto t_retrieve = Clock::now();
  // Takes the finished vector `q`, so no embedding is computed in the timed part. The first call
  // is reported apart from the median.
  found = memory::retrieve_near("conv", q, 8);
  const double retrieve_first_ms = ms_since(t_retrieve);
  const double retrieve_ms = median_ms(kRuns, [&] { found = memory::retrieve_near("conv", q, 8); });
  std::printf("retrieve over %zu context chunks x %zu dims, top 8: median %.2f ms after the first (first %.2f ms; goal < 15 ms); %zu hits\n",
              kContextChunks, kDim, retrieve_ms, retrieve_first_ms, found.size());

  // With an error code, a failed removal does not throw and cannot spoil a finished run.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
