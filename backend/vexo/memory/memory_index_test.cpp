// The embedding path and the memory index against the fake cloud (its database and gateway),
// with a real vector store file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testing/log_capture.h"
#include "testing/fake_cloud_driver.h"
#include "testing/word_embeddings.h"
#include "vexo/memory/embeddings.h"
#include "vexo/memory/memory_index.h"
#include "vexo/memory/vector_store.h"

namespace vexo::memory {
namespace {

using namespace llm::fake_cloud;
namespace json = boost::json;
using halvo::testing::run_io;

class MemoryIndexTest : public WordEmbeddingTest {
 protected:
  // Has to agree with the length of the zero vector that `chunk_ids` queries with.
  int embedding_dims() const override { return 64; }
  // The ids of the current account's chunks of one category, in order.
  std::vector<std::string> chunk_ids(const std::string& category) {
    std::vector<std::string> ids;
    // Uses a query as a listing: the zero vector has no meaningful nearest neighbour, and the
    // limit of 1000 is far above what these tests store. The ids are sorted afterwards because the
    // order of the hits says nothing here.
    const auto hits = vector_store().query("memory_chunks/" + std::string(kUser) + "/" + org_,
                                           std::vector<float>(64, 0.0f), 1000,
                                           {{"category", category}});
    for (const auto& h : hits) ids.push_back(h.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
  // calling test runs on.
  void add(const std::string& key, const std::string& value, const std::string& category) {
    ASSERT_TRUE(run_io(memory_store().add_memory_item(key, value, category)).stored());
  }
};

// Sends 45 texts, which makes batches of 20, 20 and 5, and lets the second fail. The result must
// still hold 45 vectors, so that each text keeps its position.
TEST_F(MemoryIndexTest, BatchesOfTwentyWithPausesAndZerosForAFailedBatch) {
  std::vector<std::string> texts;
  for (int i = 0; i < 45; ++i) texts.push_back("text number " + std::to_string(i));
  // 9005 characters long, to show that a text is cut to 8000 before it is sent.
  texts[3] = std::string(9000, 'e') + " tail";
  fake().admin("POST", "gateway/embeddings",
               json::object{{"replies", json::array{json::object{}, json::object{{"status", 500}},
                                                    json::object{}}}});
  halvo::testing::LogCapture log;
  const auto vectors = run_io(embed_texts(texts));
  ASSERT_EQ(vectors.size(), 45u);
  const auto calls = embedding_calls();
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& c : calls) sizes.push_back(c.at("json").at("input").as_array().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(calls[0].at("json").at("input").at(3).as_string().size(), 8000u);
  EXPECT_EQ(calls[0].at("json").at("model"), "text-embedding-3-large");
  for (std::size_t i = 0; i < 45; ++i) {
    const bool zero = is_zero_vector(vectors[i]);
    // The failed batch covers positions 20 to 39. The texts before and after it keep real vectors.
    EXPECT_EQ(zero, i >= 20 && i < 40) << i;
    EXPECT_EQ(vectors[i].size(), 64u);
  }
  // Batches are numbered from 0, so the failed second one is logged as batch 1.
  EXPECT_EQ(log.count("Embedding error via Orbek (batch 1): "), 1u) << log.text();
  // Three batches have two gaps between them, and the failure in the middle does not remove a
  // pause.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::steady_clock::duration>(2, kEmbeddingPause)));

  // A reply of the wrong length fails its batch; nothing in, nothing asked.
  fake().admin("POST", "gateway/embeddings",
               json::object{{"replies", json::array{json::object{{"data", json::array{json::array{1, 0}}}}}}});
  const auto two = run_io(embed_texts({"a", "b"}));
  // One vector came back for two inputs. Both become zero, since nothing tells which text the
  // single vector belongs to.
  EXPECT_TRUE(is_zero_vector(two[0]) && is_zero_vector(two[1]));
  EXPECT_TRUE(log.contains("embeddings length mismatch: got 1 for 2 inputs"));
  EXPECT_TRUE(run_io(embed_texts({})).empty());
  // Three calls from the first run and one from the mismatched pair; the empty list added none.
  EXPECT_EQ(embedding_calls().size(), 4u);
  // Signed out: zero vectors of the configured size, no request.
  llm::get_halvo_auth_client().clear_tokens();
  EXPECT_EQ(run_io(embed_query("x")), std::vector<double>(64, 0.0));
  EXPECT_EQ(embedding_calls().size(), 4u);
}

// Covers text before the first heading, a text that opens with a heading, blank input, and an item
// without a value, which gives no section.
TEST_F(MemoryIndexTest, SectionsOfTextAndItems) {
  EXPECT_EQ(text_sections("\n  Preamble line\n\n## Work\nEngineer\n\n## Home\n- Lyon\n  \n"),
            (std::vector<std::string>{"Preamble line", "## Work\nEngineer", "## Home\n- Lyon"}));
  EXPECT_EQ(text_sections("## Only\nx"), (std::vector<std::string>{"## Only\nx"}));
  EXPECT_TRUE(text_sections(" \n\n ").empty());
  EXPECT_EQ(item_sections({{"1", "site", "a shop"}, {"2", "empty", ""}}),
            (std::vector<std::string>{"## site\na shop"}));
}

// Follows the index as memory grows, shrinks and empties, then searches what is left. Each return
// value is the number of sections just written, and `chunk_ids` shows what the store really holds.
TEST_F(MemoryIndexTest, IndexKeepsExactlyTheCategorysSectionsAndSearchFindsByMeaning) {
  ASSERT_TRUE(run_io(memory_store().set_unique_memory(
                  "my_human", "About my human\n\n## Work\nBuilds bridges\n\n## Home\nLives in Lyon city"))
                  .stored());
  EXPECT_EQ(run_io(index_memory_category("my_human")), 3);
  EXPECT_EQ(chunk_ids("my_human"),
            (std::vector<std::string>{"mem_my_human_0", "mem_my_human_1", "mem_my_human_2"}));
  EXPECT_EQ(run_io(index_memory_category("contacts")), 0);

  for (int i = 0; i < 5; ++i) add("fact " + std::to_string(i), "value " + std::to_string(i), "deep_memory");
  EXPECT_EQ(run_io(index_memory_category("deep_memory")), 5);
  for (const auto& item : run_io(memory_store().list_memory_items("deep_memory"))) {
    if (item.key == "fact 3" || item.key == "fact 4") run_io(memory_store().delete_memory_item(item.id));
  }
  // Two of the five facts are gone. Had the earlier chunks not been cleared, the store would still
  // list five ids here.
  EXPECT_EQ(run_io(index_memory_category("deep_memory")), 3);
  EXPECT_EQ(chunk_ids("deep_memory").size(), 3u);

  // Four chunks: my_human's three and one project.
  for (const auto& item : run_io(memory_store().list_memory_items("deep_memory"))) {
    run_io(memory_store().delete_memory_item(item.id));
  }
  EXPECT_EQ(run_io(index_memory_category("deep_memory")), 0);
  EXPECT_TRUE(chunk_ids("deep_memory").empty()) << "an emptied category keeps no chunk";
  add("halvo", "a call listener", "projects");
  EXPECT_EQ(run_io(index_memory_category("projects")), 1);

  const auto hits = run_io(search_memory("home in Lyon city", 10));
  // Ten are asked for but only four exist, and the search returns them all, nearest first.
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].category, "my_human");
  EXPECT_EQ(hits[0].content, "## Home\nLives in Lyon city");
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // Rounding a second time changes nothing, which shows that the distance already has at most
    // four decimals.
    EXPECT_EQ(hits[i].distance, std::round(hits[i].distance * 10000) / 10000);
    if (i) {
      EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    }
  }
  EXPECT_EQ(run_io(search_memory("Lyon", 2)).size(), 2u);

  // A failed read keeps the chunks.
  fake().script({json::object{{"path", "/rest/v1/worker_memory"}, {"times", 0}, {"status", 500}}});
  // The return value is 0, as for an emptied category, but here the chunk must survive because the
  // read failed. Callers cannot tell the two cases apart by the number.
  EXPECT_EQ(run_io(index_memory_category("projects")), 0);
  EXPECT_EQ(chunk_ids("projects").size(), 1u);
}

// Uses one user in two organisations, so the results can differ only through the organisation part
// of the owner.
TEST_F(MemoryIndexTest, EachAccountSeesItsOwnChunksAndAnEmptyIndexFillsItself) {
  ASSERT_TRUE(run_io(memory_store().set_unique_memory("my_human", "Secret of alpha")).stored());
  // The first search of an empty index indexes everything.
  auto hits = run_io(search_memory("secret"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].content, "Secret of alpha");

  const std::string beta = seed_team(fake(), "beta");
  run_io(client()->switch_org(beta));
  // The first organisation's chunk holds this very word. The new one has no memory yet, so even
  // the automatic indexing leaves it with nothing to return.
  EXPECT_TRUE(run_io(search_memory("secret")).empty());
  ASSERT_TRUE(run_io(memory_store().set_unique_memory("soul", "Beta soul")).stored());
  // The collection is still empty after the search above, so this call indexes the new text. The
  // search that follows finds that one chunk and not the first organisation's, although the query
  // repeats its words.
  run_io(ensure_memory_indexed());
  hits = run_io(search_memory("secret alpha"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].category, "soul");

  // Without an account, searching and indexing both end with an empty result instead of an error.
  llm::get_halvo_auth_client().clear_tokens();
  llm::drop_cloud_db_client();
  EXPECT_TRUE(run_io(search_memory("secret")).empty());
  EXPECT_EQ(run_io(index_all_memory()), 0);
}

}  // namespace
}  // namespace vexo::memory
