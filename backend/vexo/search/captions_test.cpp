// Captions and their vectors against the fake cloud's gateway, with real images made by
// libvips and the real index file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vips/vips.h>

#include "testing/fake_cloud_driver.h"
#include "testing/run_io.h"
#include "vexo/database/fts.h"
#include "vexo/database/sqlite.h"
#include "vexo/memory/embeddings.h"
#include "vexo/search/captions.h"
#include "vexo/search/cascade.h"
#include "vexo/search/images.h"
#include "vexo/search/indexer.h"
#include "vexo/search/indexer_state.h"
#include "vexo/search/test_support.h"

namespace vexo::search {
namespace {

using namespace llm::fake_cloud;
namespace json = boost::json;
namespace fts = database::fts;
using halvo::testing::run_io;
using ::testing::ElementsAre;

// Covers how parse_vision_response joins its parts: a keyword array is joined with ", ", a keyword
// string is taken as it is, and ". " appears only when there is a caption before the keywords.
// JSON that yields neither a caption nor keywords comes back unchanged, as does JSON that is not
// an object.
TEST(VisionAnswers, ParsedIntoIndexText) {
  const struct {
    const char* answer;
    const char* text;
  } cases[] = {
      {R"({"caption": "Dog running on a beach", "keywords": ["dog", "beach", "sand"]})",
       "Dog running on a beach. dog, beach, sand"},
      {"```json\n{\"caption\": \"A red car\", \"keywords\": [\"car\"]}\n```", "A red car. car"},
      {R"({"caption": "Mountains", "keywords": "snow, peaks"})", "Mountains. snow, peaks"},
      {R"({"keywords": ["only", "words"]})", "only, words"},
      {"A plain sentence about a cat.", "A plain sentence about a cat."},
      {R"({"caption": "", "keywords": []})", R"({"caption": "", "keywords": []})"},
      {"[1, 2]", "[1, 2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vision_response(c.answer), c.text) << c.answer;
}

TEST(VisionAnswers, AdaptiveCutOff) {
  // Runs adaptive_cut with the cut-offs 0.24 and 0.1 and gives back only how many hits stay. The
  // scores must be listed best first, because the cut is measured from the first one.
  auto hits = [](std::vector<double> scores) {
    std::vector<SemanticHit> v;
    for (double s : scores) v.push_back({"p", s});
    return adaptive_cut(v, 0.24, 0.1).size();
  };
  // The cut is max(0.24, 0.52 − 0.1) = 0.42, so 0.52 and 0.45 stay and 0.40 goes.
  EXPECT_EQ(hits({0.52, 0.45, 0.40}), 2u);
  // Here 0.30 − 0.1 = 0.20 lies under the threshold, so 0.24 decides and only the last score is
  // dropped.
  EXPECT_EQ(hits({0.30, 0.27, 0.25, 0.20}), 3u);
  // The best hit gets no exemption: below the threshold even the top score is cut.
  EXPECT_EQ(hits({0.2}), 0u);
  EXPECT_EQ(hits({}), 0u);
}

TEST(VisionAnswers, TheDirectRouteNeedsTheKeyAndDeveloperMode) {
  // Each case gets its own fresh settings, so a key given in one case cannot leak into the next.
  auto route = [](config::EnvMap extra) {
    return vision_route(test_support::fresh_index(std::move(extra)));
  };
  EXPECT_EQ(route({}), VisionRoute::Gateway);
  EXPECT_EQ(route({{"OPENAI_API_KEY", "sk-x"}}), VisionRoute::Gateway);
  EXPECT_EQ(route({{"OPENAI_API_KEY", "sk-x"}, {"HALVO_PHONE_DEV_MODE", "true"}}), VisionRoute::Direct);
}

// A PNG of `w` × `h` made by libvips.
void write_png(const std::filesystem::path& file, int w, int h) {
  // The ASSERT macros need a function returning void, and a failure leaves only this helper, not
  // the test that called it. The nullptr at the end of each vips call closes its list of options.
  VipsImage* img = nullptr;
  ASSERT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_pngsave(img, file.c_str(), nullptr), 0);
  g_object_unref(img);
}

// Fixture for a signed-in team with an empty index and a gateway that gives 64-number vectors. The
// gateway's embedding settings and the sleep hook live outside the fixture object, so SetUp
// changes them and TearDown puts them back for the tests that follow.
class CaptionsTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The size has to agree with the EMBEDDING_DIMENSIONS that use() sets, since the stored
    // vectors are checked for dim = 64.
    fake().admin("POST", "gateway/config",
                 json::object{{"embedding_mode", "words"}, {"embedding_dims", 64}});
    // The team must exist before use(), which switches the client to org_.
    org_ = seed_team(fake(), "alpha");
    use({{"AI_SEARCH_ENABLED", "true"}});
    // Waits that go through this hook end at once, so a test does not spend real time on them.
    memory::embedding_sleep() = [](std::chrono::steady_clock::duration) -> net::awaitable<void> {
      co_return;
    };
  }
  void TearDown() override {
    memory::embedding_sleep() = nullptr;
    fake().admin("POST", "gateway/config",
                 json::object{{"embedding_mode", "text"}, {"embedding_dims", 8}});
    CloudTest::TearDown();
  }
  // The settings of the fake with `extra` (signed in again, in the team), the index emptied,
  // the folders made.
  void use(config::EnvMap extra) {
    // try_emplace leaves a dimension passed by the test in place and only fills in a missing one.
    extra.try_emplace("EMBEDDING_DIMENSIONS", "64");
    configure(false, extra);
    sign_in();
    run_io(client()->switch_org(org_));
    const auto& s = config::settings();
    std::filesystem::remove_all(s.DOCUMENTS_DIR);
    std::filesystem::create_directories(s.DOCUMENTS_DIR);
    // Held to the end of the function, because the index file is written through the one shared
    // writer connection.
    std::lock_guard lock(fts::db_write_lock());
    fts::writer().exec(
        "DELETE FROM document_fts; DELETE FROM document_index_meta; DELETE FROM document_embeddings");
    // The counters restart with every use(), so the counts a test reads cover only what ran after
    // its last call.
    indexer_state().reset();
    indexer_timings() = IndexerTimings{};
    // Must follow the assignment of the defaults, which would overwrite it.
    indexer_timings().vision_rate = 0;
  }
  // The team's id is part of the path, so only chat calls made for this team are returned.
  json::array chat_calls() {
    return fake().log({{"path", "/api/v1/openai-proxy/" + org_ + "/chat/completions"}});
  }
  json::array images_seen() {
    return fake().admin("GET", "gateway/state").as_object().at("images").as_array();
  }
  // The condition is pasted into the SQL as it stands; the default "1" is true for every row.
  std::int64_t embeddings_rows(const std::string& where = "1") {
    std::int64_t n = 0;
    fts::with_reader([&](database::Database& db) {
      auto q = db.prepare("SELECT count(*) FROM document_embeddings WHERE " + where);
      if (q.step()) n = q.column_int(0);
    });
    return n;
  }
  std::string org_;
};

TEST_F(CaptionsTest, ImagesAreSentSmallAsJpegWithLowDetailAndEightyTokens) {
  const auto dir = config::settings().DOCUMENTS_DIR;
  const std::pair<int, int> sizes[] = {{1024, 512}, {1023, 511}, {300, 200}};
  for (const auto& [w, h] : sizes) {
    const auto file = dir / ("p" + std::to_string(w) + ".png");
    write_png(file, w, h);
    EXPECT_TRUE(run_io(describe_image(file)).has_value());
  }
  const auto seen = images_seen();
  ASSERT_EQ(seen.size(), 3u);
  // The longer side is limited to 512 and the other follows, with the fraction dropped: 511 × 512
  // / 1023 = 255.75 becomes 255. The 300 × 200 image is already small enough and is not enlarged.
  const std::pair<int, int> sent[] = {{512, 256}, {512, 255}, {300, 200}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].at("type"), "jpg");
    EXPECT_EQ(seen[i].at("width"), sent[i].first);
    EXPECT_EQ(seen[i].at("height"), sent[i].second);
    EXPECT_EQ(seen[i].at("detail"), "low");
  }
  const auto calls = chat_calls();
  ASSERT_EQ(calls.size(), 3u);
  // Written as a number rather than kVisionMaxTokens, so changing the constant makes this test
  // fail.
  EXPECT_EQ(calls[0].at("json").at("max_tokens"), 80);
  EXPECT_EQ(calls[0].at("json").at("model"), "gpt-4o");
  EXPECT_EQ(calls[0].at("json").at("messages").at(0).at("content").at(0).at("type"), "text");

  // No caption for the kinds the model is not given; nothing at all with AI search off.
  halvo::testing::write_file(dir / "v.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  halvo::testing::write_file(dir / "h.heic", "x");
  EXPECT_FALSE(run_io(describe_image(dir / "v.svg")).has_value());
  EXPECT_FALSE(run_io(describe_image(dir / "h.heic")).has_value());
  // Still the three calls from above: both files were turned down before any request went out.
  EXPECT_EQ(chat_calls().size(), 3u);
}

TEST_F(CaptionsTest, TheCaptionPassStoresTextAndVectorOnlyWithAiSearchOn) {
  const auto dir = config::settings().DOCUMENTS_DIR;
  write_png(dir / "beach.png", 40, 30);
  halvo::testing::write_file(dir / "v.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  // use() has just restored the default timings, so this has to be set after it.
  indexer_timings().index_rate = 0;
  EXPECT_EQ(run_io(initial_scan()), 2);

  // use() also empties the documents folder and the index, which is why the files are written and
  // scanned again after each call.
  use({{"AI_SEARCH_ENABLED", "false"}});
  write_png(dir / "beach.png", 40, 30);
  run_io(initial_scan());
  EXPECT_EQ(run_io(describe_images()), 0);
  EXPECT_EQ(chat_calls().size(), 0u);

  use({{"AI_SEARCH_ENABLED", "true"}});
  write_png(dir / "beach.png", 40, 30);
  halvo::testing::write_file(dir / "v.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  run_io(initial_scan());
  fake().admin("POST", "gateway/chat",
               json::object{{"replies", json::array{json::object{
                                {"content", R"({"caption": "Dog running on a beach", "keywords": ["dog", "beach", "sand"]})"}}}}});
  // Only the PNG counts. The SVG is visited too, but shows up in failed_count below and causes no
  // chat call.
  EXPECT_EQ(run_io(describe_images()), 1);
  const std::string beach = (dir / "beach.png").string();
  EXPECT_EQ(fts::read_content(beach), "Dog running on a beach. dog, beach, sand");
  EXPECT_TRUE(fts::read_meta(beach)->has_description);
  EXPECT_TRUE(fts::read_meta((dir / "v.svg").string())->has_description);  // handled, no caption
  EXPECT_EQ(chat_calls().size(), 1u);
  EXPECT_EQ(embeddings_rows(), 1);
  EXPECT_EQ(indexer_state().snapshot().at("described_count"), 1);
  EXPECT_EQ(indexer_state().snapshot().at("failed_count"), 1);

  // The query shares "dog" and "beach" with the stored caption and has to pass the default
  // threshold of 0.24.
  const auto hits = run_io(search_local_semantic("dog on the beach"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, beach);
}

TEST_F(CaptionsTest, BatchesFailingAloneAndTheBackfillAfterAModelChange) {
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 40; ++i) items.emplace_back("/p/" + std::to_string(i), "caption " + std::to_string(i));
  // The first embedding call succeeds and the second gets a 500. With 20 of 40 vectors stored, the
  // texts went out in batches of 20, and the failed batch did not undo the stored one.
  fake().admin("POST", "gateway/embeddings",
               json::object{{"replies", json::array{json::object{}, json::object{{"status", 500}}}}});
  EXPECT_EQ(run_io(embed_and_store_many(items)), 20);
  EXPECT_EQ(embeddings_rows(), 20);

  // An image captioned under another model: pruned, then embedded again.
  use({{"AI_SEARCH_ENABLED", "true"}});
  const auto dir = config::settings().DOCUMENTS_DIR;
  write_png(dir / "old.png", 10, 10);
  fts::index_file((dir / "old.png").string(), "sunset over the harbour", "image", true);
  {
    std::lock_guard lock(fts::db_write_lock());
    // This row differs from the current settings in both model and dimension, and its path has no
    // caption in the index, so it is removed without being embedded again.
    fts::writer().exec(
        "INSERT INTO document_embeddings VALUES ('/p/x', x'0000803f', 1, 'text-embedding-3-small', 't')");
  }
  // The result counts only new vectors, here the one for old.png; the pruned row is not part of
  // it.
  EXPECT_EQ(run_io(backfill_missing_embeddings()), 1);
  EXPECT_EQ(embeddings_rows("model = 'text-embedding-3-small'"), 0);
  EXPECT_EQ(embeddings_rows("model = 'text-embedding-3-large' AND dim = 64"), 1);
  // A second run finds nothing left to do, so the backfill can be repeated without storing
  // anything twice.
  EXPECT_EQ(run_io(backfill_missing_embeddings()), 0);
}

TEST_F(CaptionsTest, ACloudDocumentFoundByTitleAndByVectorIsSentOnce) {
  // The query's own vector is stored as the embedding of both pages, so the vector search is sure
  // to match them. The title holds both query words, so the title tier finds the same file.
  const auto vec = run_io(memory::embed_query("harbour report"));
  json::array embedding;
  for (double d : vec) embedding.push_back(d);
  const auto rows = fake().insert(
      "app_docs2_files", json::array{json::object{{"org_uuid", org_}, {"title", "Quarterly Harbour Report"}}});
  const std::string id(rows.at(0).at("id").as_string());
  fake().insert("app_docs2_pages",
                json::array{json::object{{"file_id", id}, {"page_num", 1}, {"content", "tides"}, {"embedding", embedding}},
                            json::object{{"file_id", id}, {"page_num", 2}, {"content", "tides"}, {"embedding", embedding}}});
  std::string body;
  run_io(stream_unified_search("harbour report", 30, [&](std::string chunk) -> net::awaitable<bool> {
    body += chunk;
    co_return true;
  }));
  std::size_t seen = 0;
  // The id is searched for with its quotes, as it appears as a JSON value. Two pages and two tiers
  // could each have brought it in again.
  for (auto at = body.find("\"" + id + "\""); at != std::string::npos; at = body.find("\"" + id + "\"", at + 1)) ++seen;
  EXPECT_EQ(seen, 1u) << body;
  // The total counts results after repeats are removed, hence 1.
  EXPECT_TRUE(body.ends_with("event: done\ndata: {\"total\": 1}\n\n")) << body;
}

}  // namespace
}  // namespace vexo::search
