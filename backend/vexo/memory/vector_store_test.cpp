// The vector store on a real SQLite file: the float32 form, the exact cosine top k against a
// double-precision reference, metadata filters, persistence and a folder emptied under it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "testing/temp_dir.h"
#include "vexo/memory/vector_store.h"

namespace vexo::memory {
namespace {

namespace json = boost::json;

TEST(VectorForm, LittleEndianFloat32WithNothingElse) {
  const std::vector<float> v{1.0f, -2.5f, 0.0f};
  const auto bytes = pack_vector(v);
  ASSERT_EQ(bytes.size(), 12u);
  const std::vector<std::uint8_t> one{0x00, 0x00, 0x80, 0x3f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::to_integer<std::uint8_t>(bytes[i]), one[i]);
  EXPECT_EQ(unpack_vector(bytes, 3), v);
  // Four floats need 16 bytes and only 12 are there.
  EXPECT_THROW(unpack_vector(bytes, 4), std::invalid_argument);
  std::vector<float> zero(3, 0.0f);
  normalise(zero);
  EXPECT_EQ(zero, std::vector<float>(3, 0.0f));
}

TEST(CosineTopK, AgreesWithADoublePrecisionReference) {
  // A fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  const std::size_t n = 500, dim = 32;
  std::vector<float> rows(n * dim), q(dim);
  for (auto& x : rows) x = d(rng);
  for (auto& x : q) x = d(rng);
  for (std::size_t i = 0; i < n; ++i) normalise(std::span<float>(rows).subspan(i * dim, dim));
  normalise(q);
  // Scores are negated so that an ascending sort puts the best first, with the index settling ties
  // as in cosine_top_k.
  std::vector<std::pair<double, std::size_t>> ref;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < dim; ++j) s += double(rows[i * dim + j]) * double(q[j]);
    ref.emplace_back(-s, i);
  }
  std::sort(ref.begin(), ref.end());
  const auto top = cosine_top_k(rows, dim, q, 10);
  ASSERT_EQ(top.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(top[i].first, ref[i].second) << i;
    EXPECT_NEAR(top[i].second, -ref[i].first, 1e-5);
  }
  // A query one float too long gives an empty result, not an error.
  EXPECT_TRUE(cosine_top_k(rows, dim, std::vector<float>(dim + 1), 10).empty());
}

// The scan's kernel works in blocks of 32 and 8 floats: dimensions around those sizes, and a
// long one, give the scores of a double-precision dot product and the same order.
TEST(CosineTopK, EveryDimensionAroundTheKernelsBlocks) {
  std::mt19937 rng(11);
  std::normal_distribution<float> d;
  // 7 uses only the scalar loop, 8 a single 8-wide step, 40 one block of 32 and one of 8, and 63 a
  // block of 32, three of 8 and 7 scalars.
  for (const std::size_t dim : {1u, 7u, 8u, 9u, 31u, 33u, 40u, 63u, 100u, 3072u}) {
    const std::size_t n = 64;
    std::vector<float> rows(n * dim), q(dim);
    for (auto& x : rows) x = d(rng);
    for (auto& x : q) x = d(rng);
    for (std::size_t i = 0; i < n; ++i) normalise(std::span<float>(rows).subspan(i * dim, dim));
    normalise(q);
    std::vector<double> ref(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < dim; ++j) ref[i] += double(rows[i * dim + j]) * double(q[j]);
    }
    // With k equal to n, every row comes back and has its score checked.
    const auto top = cosine_top_k(rows, dim, q, n);
    ASSERT_EQ(top.size(), n) << dim;
    for (std::size_t i = 0; i < n; ++i) {
      // Looks the reference up by row, not by rank, because nearly equal scores may change places
      // between float and double.
      EXPECT_NEAR(top[i].second, ref[top[i].first], 1e-5) << dim << " row " << top[i].first;
      if (i > 0) {
        EXPECT_GE(top[i - 1].second, top[i].second) << dim;
      }
    }
  }
}

// Turns a braced list into a vector, as query() takes a span, which cannot be built from such a
// list directly.
std::vector<float> vec(std::initializer_list<float> v) { return v; }

TEST(VectorStore, UpsertDeleteQueryPersistAndReopen) {
  halvo::testing::TempDir dir("vectors");
  // The "store" folder does not exist yet, so the first upsert also shows that open() creates it.
  const auto file = dir.path() / "store" / "vectors.db";
  {
    VectorStore store(file);
    store.upsert("c", {{"a", "east", {{"kind", "x"}, {"n", 0}}, vec({1, 0, 0})},
                       {"b", "north", {{"kind", "y"}, {"n", 1}}, vec({0, 2, 0})},
                       {"z", "nothing", {{"kind", "x"}, {"n", 2}}, vec({0, 0, 0})},
                       {"other", "other dim", {{"kind", "x"}}, vec({1, 0})}});
    // Reuses id "a" in another collection; the key is the pair of collection and id, so the first
    // "a" must survive.
    store.upsert("d", {{"a", "elsewhere", {}, vec({1, 0, 0})}});
    EXPECT_EQ(store.count("c"), 4u);
    EXPECT_EQ(store.count("c", {{"kind", "x"}}), 3u);

    const auto hits = store.query("c", vec({3, 1, 0}), 10);
    ASSERT_EQ(hits.size(), 3u) << "only vectors of the query's dimension";
    EXPECT_EQ(hits[0].id, "a");
    // The query (3, 1, 0) has length √10, so its cosine with "a" is 3/√10, about 0.949, and the
    // distance is about 0.051.
    EXPECT_NEAR(hits[0].distance, 1 - 3 / std::sqrt(10.0), 1e-6);
    EXPECT_EQ(hits[2].id, "z");
    EXPECT_EQ(hits[2].distance, 1.0) << "a zero vector is at distance 1";
    // All three rows of this dimension score 0, and k cuts the result to two.
    const auto zero_query = store.query("c", vec({0, 0, 0}), 2);
    ASSERT_EQ(zero_query.size(), 2u);
    for (const auto& h : zero_query) EXPECT_EQ(h.distance, 1.0);
    const auto filtered = store.query("c", vec({0, 1, 0}), 10, {{"kind", "x"}});
    ASSERT_EQ(filtered.size(), 2u);
    // "a" and "z" both score 0 here, so "a" comes first through its lower row.
    EXPECT_EQ(filtered[0].metadata.at("n"), 0);

    // Upsert by id replaces; delete by a metadata value.
    store.upsert("c", {{"a", "west", {{"kind", "y"}}, vec({-1, 0, 0})}});
    // "a" now points the opposite way with cosine -1, while "b" and "z" tie at 0 and "b" has the
    // lower row.
    EXPECT_EQ(store.query("c", vec({1, 0, 0}), 1)[0].id, "b");
    // The replaced "a" now has kind y, so it goes together with "b"; "z" and "other" stay.
    EXPECT_EQ(store.delete_where("c", {{"kind", "y"}}), 2u);
    EXPECT_EQ(store.count("c"), 2u);
  }
  {
    // A new store starts with nothing in memory, so these results must come from the file.
    VectorStore again(file);
    EXPECT_EQ(again.count("c"), 2u);
    EXPECT_EQ(again.count("d"), 1u);
    EXPECT_EQ(again.query("d", vec({1, 0, 0}), 1)[0].document, "elsewhere");
    // A data reset empties the folder: the store starts a new file.
    std::filesystem::remove_all(dir.path() / "store");
    // The earlier count left this collection in memory; 0 shows that open() dropped it along with
    // the missing file.
    EXPECT_EQ(again.count("c"), 0u);
    again.upsert("c", {{"n", "new", {}, vec({1})}});
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(again.count("c"), 1u);
  }
}

}  // namespace
}  // namespace vexo::memory
