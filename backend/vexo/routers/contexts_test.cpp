// Retrieval contexts: the chunking, the pipeline of document and action sources, retrieval for
// a conversation's pinned contexts, and the routes; embeddings from the fake cloud's gateway.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>

#include "net/app.h"
#include "testing/fake_cloud_driver.h"
#include "testing/temp_dir.h"
#include "testing/word_embeddings.h"
#include "vexo/database/conversations.h"
#include "vexo/database/settings_db.h"
#include "vexo/memory/embeddings.h"
#include "vexo/routers/cloud_call.h"
#include "vexo/routers/retrieval_contexts.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace {

using namespace llm::fake_cloud;
namespace xc = cloud_call;

// Both ends are included: words_from(1, 3) is "w1 w2 w3". Numbered words let a test name a window
// by its first and last word.
std::string words_from(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? " " : "") + ("w" + std::to_string(i));
  return out;
}

TEST(ChunkText, WindowsOfWords) {
  // Each case gives a word count and the windows expected with the default sizes. A window holds
  // 512 words and the next one starts 448 further on, so neighbours share 64. For 1000 words the
  // starts are 1, 449 and 897, and the last window is cut off at 1000.
  const std::tuple<int, std::vector<std::pair<int, int>>> cases[] = {
      {512, {{1, 512}}},
      {513, {{1, 512}, {449, 513}}},
      {1000, {{1, 512}, {449, 960}, {897, 1000}}},
      {463, {{1, 463}}},
  };
  for (const auto& [n, windows] : cases) {
    std::vector<std::string> want;
    for (const auto& [a, b] : windows) want.push_back(words_from(a, b));
    // The whitespace added around the text must not show up in the first or last chunk.
    EXPECT_EQ(chunk_text(" \n" + words_from(1, n) + "\t "), want) << n;
  }
  EXPECT_TRUE(chunk_text(" \n\t ").empty());
  // A last window under 16 words is dropped, the first never.
  EXPECT_EQ(chunk_text(words_from(1, 10), 8, 2), (std::vector<std::string>{words_from(1, 8)}));
  // The step is 20 - 4 = 16, so windows start at 1, 17 and 33. The third would hold only words 33
  // to 40, which is 8 words, and is dropped.
  EXPECT_EQ(chunk_text(words_from(1, 40), 20, 4),
            (std::vector<std::string>{words_from(1, 20), words_from(17, 36)}));
  // The first window is kept although it has just 2 words; the second, "b c", falls under the
  // minimum, so "c" ends up in no chunk.
  EXPECT_EQ(chunk_text("a b c", 2, 1), (std::vector<std::string>{"a b"}));
}

// Drives the routes through an app that holds only the contexts router. Preparation runs in the
// background, so tests add sources with add_source, which returns once the source has left
// "pending".
class ContextsTest : public WordEmbeddingTest {
 protected:
  config::EnvMap team_env() const override {
    auto env = WordEmbeddingTest::team_env();
    // A fixed model name, because each chunk records the model that embedded it. The retrieval
    // test later switches to "embed-b" to make these chunks incomparable.
    env["EMBEDDING_MODEL"] = "embed-a";
    return env;
  }
  void SetUp() override {
    WordEmbeddingTest::SetUp();
    app_.include(contexts_router());
  }
  std::string new_context(const std::string& body = R"({"name":"Docs"})") {
    const auto r = xc::call(app_, "POST", "/api/contexts", body);
    EXPECT_EQ(r.status, 200) << r.detail();
    return std::string(r.body.at("id").as_string());
  }
  // Adds a source and waits for its preparation; the source as it ends.
  json::object add_source(const std::string& ctx, const json::object& body) {
    const auto r = xc::call(app_, "POST", "/api/contexts/" + ctx + "/sources", json::serialize(body));
    EXPECT_EQ(r.status, 200) << r.detail();
    if (r.status != 200) return {};
    EXPECT_EQ(r.body.at("status"), std::string("pending"));
    return settled(ctx, std::string(r.body.at("id").as_string()));
  }
  // Polls the context's GET route while the event loop runs, until the source is no longer
  // pending. It accepts "failed" as well as "ready", so the caller checks which one it got. If the
  // wait gives up, the expectation fails and the object returned is empty.
  json::object settled(const std::string& ctx, const std::string& source) {
    json::object found;
    EXPECT_TRUE(halvo::testing::run_io_until([&] {
      const auto reply = xc::call(app_, "GET", "/api/contexts/" + ctx);
      for (const auto& s : reply.body.at("sources").as_array()) {
        if (s.at("id") == source && s.at("status") != std::string("pending")) {
          found = s.as_object();
          return true;
        }
      }
      return false;
    }));
    return found;
  }
  // Writes the pin straight to the database, since the route that pins contexts belongs to the
  // conversations router, which this app does not include.
  void pin(const std::string& conversation, const std::string& ctx) {
    auto session = database::get_session();
    ASSERT_TRUE(database::pin_context(session, conversation, ctx));
    session.commit();
  }
  json::array hits(const std::string& conversation, const std::string& query, int k = 8) {
    const auto r = xc::call(app_, "POST", "/api/contexts/retrieve",
                            json::serialize(json::object{
                                {"conversation_id", conversation}, {"query", query}, {"top_k", k}}));
    EXPECT_EQ(r.status, 200) << r.detail();
    return r.body.at("hits").as_array();
  }

  net::App app_;
  halvo::testing::TempDir dir_{"contexts"};
};

TEST_F(ContextsTest, SourcesArePreparedAndRetrieved) {
  const std::string ctx = new_context();
  // This text is 56 characters and 10 words long. It still gives one chunk, because the first
  // window is kept however short it is.
  halvo::testing::write_file(dir_.path() / "garden.md",
                             "Tomatoes need sun and water every morning in the garden.");
  // Two files without usable text, with different outcomes: the image ends as "ready" with no
  // characters and no chunks, while the damaged .docx ends as "failed" with an error text.
  halvo::testing::write_file(dir_.path() / "photo.png", "\x89PNG not text");
  halvo::testing::write_file(dir_.path() / "broken.docx", "not a zip archive");

  auto doc = add_source(ctx, {{"source_type", "document"},
                              {"source_ref", (dir_.path() / "garden.md").string()}});
  EXPECT_EQ(doc.at("status"), std::string("ready"));
  EXPECT_EQ(doc.at("display_name"), std::string("garden.md"));
  EXPECT_EQ(doc.at("char_count"), 56);
  EXPECT_EQ(doc.at("chunk_count"), 1);
  EXPECT_TRUE(doc.at("error").is_null());
  const auto png = add_source(ctx, {{"source_type", "document"},
                                    {"source_ref", (dir_.path() / "photo.png").string()},
                                    {"display_name", "Photo"}});
  EXPECT_EQ(json::serialize(json::object{{"s", png.at("status")},
                                         {"c", png.at("char_count")},
                                         {"n", png.at("chunk_count")},
                                         {"d", png.at("display_name")}}),
            R"({"s":"ready","c":0,"n":0,"d":"Photo"})");
  const auto broken = add_source(ctx, {{"source_type", "document"},
                                       {"source_ref", (dir_.path() / "broken.docx").string()}});
  EXPECT_EQ(broken.at("status"), std::string("failed"));
  EXPECT_EQ(broken.at("error"), std::string("Could not extract text"));

  // A quick action becomes "# <title>", a blank line and its prompt.
  {
    auto session = database::get_session();
    session.prepare("INSERT INTO useraction (id, title, prompt, icon, sort_order, created_at) "
                    "VALUES ('act1', 'Weekly report', 'Summarise the invoices of the week', NULL, 0, ?)")
        .bind(1, database::utc_now())
        .run();
    session.commit();
  }
  const auto action = add_source(ctx, {{"source_type", "action"}, {"source_ref", "act1"}});
  EXPECT_EQ(action.at("status"), std::string("ready"));
  EXPECT_EQ(action.at("display_name"), std::string("Weekly report"));
  const auto chunks = list_chunks_for_source(std::string(action.at("id").as_string()));
  ASSERT_EQ(chunks.size(), 1u);
  // The blank line between title and prompt has become a single space, as chunks are words joined
  // by spaces.
  EXPECT_EQ(chunks[0].text, "# Weekly report Summarise the invoices of the week");
  EXPECT_EQ(chunks[0].dim, 16u);
  EXPECT_EQ(chunks[0].model, "embed-a");

  const auto context = xc::call(app_, "GET", "/api/contexts/" + ctx).body.as_object();
  // One of the four sources has failed, but a context is "failed" only when all of them are.
  EXPECT_EQ(context.at("status"), std::string("ready"));
  EXPECT_EQ(context.at("sources").as_array().size(), 4u);
  const auto list = xc::call(app_, "GET", "/api/contexts").body.as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("source_count"), 4);
  // One chunk from garden.md and one from the action; the image and the broken document add none.
  EXPECT_EQ(list[0].at("chunk_count"), 2);

  // Retrieval finds the nearest chunk of the pinned contexts only.
  const auto before = embedding_calls().size();
  EXPECT_TRUE(hits("conv-1", "garden tomatoes").empty());
  pin("conv-1", ctx);
  EXPECT_TRUE(hits("conv-1", "   ").empty());
  EXPECT_TRUE(hits("conv-1", "garden", 0).empty());
  EXPECT_EQ(embedding_calls().size(), before);
  // Two chunks are pinned, so a single hit shows that top_k limits the result and that the nearest
  // one is kept.
  auto found = hits("conv-1", "tomatoes in the garden", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("display_name"), std::string("garden.md"));
  EXPECT_EQ(found[0].at("context_name"), std::string("Docs"));
  EXPECT_EQ(found[0].at("source_ref"), (dir_.path() / "garden.md").string());
  EXPECT_GT(found[0].at("score").as_double(), 0.3);
  // With the default limit both chunks come back, the better score first.
  found = hits("conv-1", "weekly invoices report");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].at("display_name"), std::string("Weekly report"));
  EXPECT_GE(found[0].at("score").as_double(), found[1].at("score").as_double());

  // Chunks of another embedding model are not compared.
  configure(false, {{"EMBEDDING_DIMENSIONS", "16"}, {"EMBEDDING_MODEL", "embed-b"}});
  sign_in();
  run(client()->switch_org(org_));
  EXPECT_TRUE(hits("conv-1", "tomatoes in the garden").empty());
  const auto again = xc::call(app_, "POST",
                              "/api/contexts/" + ctx + "/sources/" +
                                  std::string(doc.at("id").as_string()) + "/reprocess");
  ASSERT_EQ(again.status, 200) << again.detail();
  EXPECT_EQ(again.body.at("status"), std::string("pending"));
  settled(ctx, std::string(doc.at("id").as_string()));
  // Only the document was reprocessed, so its chunk alone carries the new model. The action's
  // chunk is still under "embed-a" and stays out, hence one hit and not two.
  EXPECT_EQ(hits("conv-1", "tomatoes in the garden").size(), 1u);

  // Deleting the context removes its sources, chunks and pins.
  EXPECT_EQ(xc::call(app_, "DELETE", "/api/contexts/" + ctx).body.at("deleted"), ctx);
  EXPECT_TRUE(hits("conv-1", "tomatoes in the garden").empty());
  {
    auto session = database::get_session();
    // The pins are counted in the table itself, because an empty retrieval would look the same if
    // a pin to a deleted context were left behind.
    auto st = session.prepare("SELECT COUNT(*) FROM conversation_context");
    st.step();
    EXPECT_EQ(st.column_int(0), 0);
  }
  EXPECT_EQ(json::serialize(xc::call(app_, "GET", "/api/contexts/_debug/stats").body),
            R"({"context_count":0,"chunk_count":0})");
}

TEST_F(ContextsTest, RoutesRefuseWhatTheyCannotTake) {
  auto r = xc::call(app_, "POST", "/api/contexts", R"({"name":"   ","description":"d"})");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_EQ(r.body.at("name"), std::string("Untitled context"));
  EXPECT_EQ(r.body.at("status"), std::string("ready"));
  const std::string ctx(r.body.at("id").as_string());
  EXPECT_TRUE(ctx.starts_with("ctx_"));
  EXPECT_EQ(ctx.size(), 4u + 11u + 8u);

  // A blank name is ignored by PATCH, so the earlier name stays.
  r = xc::call(app_, "PATCH", "/api/contexts/" + ctx, R"({"name":"  "})");
  EXPECT_EQ(r.body.at("name"), std::string("Untitled context"));
  // The name is trimmed, and a null description counts as not given: "d" from the creation
  // remains.
  r = xc::call(app_, "PATCH", "/api/contexts/" + ctx, R"({"name":" Work ","description":null})");
  EXPECT_EQ(r.body.at("name"), std::string("Work"));
  EXPECT_EQ(r.body.at("description"), std::string("d"));

  // Both paths name an unknown context. The POST also names an unknown action, and the expected
  // text shows that the context is checked first.
  for (const char* path : {"/api/contexts/ctx_missing", "/api/contexts/ctx_missing/sources"}) {
    r = xc::call(app_, std::string(path).ends_with("sources") ? "POST" : "GET", path,
                 R"({"source_type":"action","source_ref":"x"})");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.detail(), "Context not found");
  }
  r = xc::call(app_, "POST", "/api/contexts/" + ctx + "/sources",
               R"({"source_type":"url","source_ref":"x"})");
  EXPECT_EQ(r.status, 422);
  r = xc::call(app_, "POST", "/api/contexts/" + ctx + "/sources",
               R"({"source_type":"action","source_ref":"nope"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "Action not found: nope");
  // A path in the test's own folder passes the sandbox check, so the refusal comes from the
  // missing file: 400 and not 403.
  const std::string missing = (dir_.path() / "gone.txt").string();
  r = xc::call(app_, "POST", "/api/contexts/" + ctx + "/sources",
               json::serialize(json::object{{"source_type", "document"}, {"source_ref", missing}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "File not found: " + missing);
  EXPECT_EQ(xc::call(app_, "DELETE", "/api/contexts/" + ctx + "/sources/cs_none").status, 404);
  EXPECT_EQ(xc::call(app_, "POST", "/api/contexts/" + ctx + "/sources/cs_none/reprocess").detail(),
            "Source not found");

  // Restricted mode (the default) keeps documents within the allowed folders.
  r = xc::call(app_, "POST", "/api/contexts/" + ctx + "/sources",
               R"({"source_type":"document","source_ref":"/etc/passwd"})");
  EXPECT_EQ(r.status, 403) << r.detail();
}

}  // namespace
}  // namespace vexo::routers
