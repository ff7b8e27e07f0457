// Memory extraction on scripted model replies against the fake cloud, the contact-line parser
// and the duplicate test.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <memory>
#include <string>

#include "testing/fake_cloud_driver.h"
#include "testing/log_capture.h"
#include "testing/window_recorder.h"
#include "testing/word_embeddings.h"
#include "vexo/agent/agent_context.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/memory/embeddings.h"
#include "vexo/memory/extraction.h"
#include "vexo/memory/vector_store.h"

namespace vexo::memory {
namespace {

using namespace llm::fake_cloud;
namespace json = boost::json;
using halvo::testing::run_io;

// Compares the parser's output as serialized JSON, so the strings pin the order in which keys are
// inserted as well as their values: relation, e-mail, title, enterprise, then names. A part that
// is not found leaves its key out rather than giving an empty string.
TEST(ContactLine, FieldsFound) {
  const std::pair<const char*, const char*> cases[] = {
      {"- Tovan Brivane (tovan@ex.test), CTO at Acme [ami]",
       R"({"relation_with_me":"ami","email":"tovan@ex.test","job_title":"CTO","enterprise":"Acme","first_name":"Tovan","last_name":"Brivane"})"},
      {"- Lena Ortt, Lead Designer @ Studio K",
       R"({"job_title":"Lead Designer","enterprise":"Studio K","first_name":"Lena","last_name":"Ortt"})"},
      {"- Jo Varn chez Acme", R"({"enterprise":"Acme","first_name":"Jo","last_name":"Varn"})"},
      {"- Mira (mira@ex.test)", R"({"email":"mira@ex.test","first_name":"Mira"})"},
      {"Pat Smith", R"({"first_name":"Pat","last_name":"Smith"})"},
      {"- Ana Lus, AT Beta Corp", R"({"enterprise":"Beta Corp","first_name":"Ana","last_name":"Lus"})"},
      {"- ", "{}"},
      {"", "{}"},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(json::serialize(parse_contact_line(line)), want) << line;
  }
}

// The base holds one heading, one bulleted line and one plain line, so the cases show that bullets
// and letter case do not count in the comparison. Content that is only a bullet is reported as a
// duplicate, which keeps blank facts from being stored.
TEST(DuplicateMemory, JaccardOverLinesThatAreNotHeadings) {
  const std::string base = "# Likes tea\n- Vit à Lyon\nAime le café noir\n";
  EXPECT_TRUE(is_duplicate_memory("- Vit à Lyon", base));
  EXPECT_TRUE(is_duplicate_memory("aime LE CAFÉ noir", base));
  EXPECT_TRUE(is_duplicate_memory(" - ", base));
  // The base does contain these two words, but only in its heading line, which takes no part in
  // the comparison.
  EXPECT_FALSE(is_duplicate_memory("- Likes tea", base));
  // 3 of 5 words shared is 0.6, not above it.
  EXPECT_FALSE(is_duplicate_memory("Vit à Lyon depuis 2019", "Vit à Lyon"));
  EXPECT_FALSE(is_duplicate_memory("- Joue du violoncelle", base));
  EXPECT_EQ(without_code_fence("```json\n[1]\n```\n"), "[1]");
  EXPECT_EQ(without_code_fence(" [] "), "[]");
}

class ExtractionTest : public WordEmbeddingTest {
 protected:
  // Connects the recording window so that broadcasts can be checked, and builds the conversation
  // every test extracts from: two user messages, each answered by the assistant.
  void SetUp() override {
    WordEmbeddingTest::SetUp();
    ws_manager().connect(window_);
    ctx_.sequence_id = "seq-12345678-abcd";
    for (const char* text : {"Je joue du violoncelle", "Super !", "Tovan est notre CTO",
                             "Noté"}) {
      // The count already pushed decides the role: at 0 and 2 the next message is the user's, at 1
      // and 3 the assistant's.
      const bool user = ctx_.messages.size() % 2 == 0;
      ctx_.messages.push_back(json::object{{"role", user ? "user" : "assistant"}, {"content", text}});
    }
  }
  void TearDown() override {
    ws_manager().disconnect(window_);
    WordEmbeddingTest::TearDown();
  }
  // Scripts the model's answers, handed out one per chat call in the order given. An extraction
  // that writes something makes two calls, so its first string is the extraction reply and its
  // second the profile reply.
  void reply(std::vector<std::string> contents) {
    json::array replies;
    for (auto& c : contents) replies.push_back(json::object{{"content", std::move(c)}});
    fake().admin("POST", "gateway/chat", json::object{{"replies", std::move(replies)}});
  }
  json::array chat_calls() {
    return fake().log({{"path", "/api/v1/openai-proxy/" + org_ + "/chat/completions"}});
  }
  // Gives the value of the first row with this key, whatever its category. The marker "(none)"
  // tells a key that was never written from one stored with an empty value.
  std::string value_of(const std::string& key) {
    for (const auto& r : fake().rows("worker_memory")) {
      if (r.at("key") == key) return std::string(r.at("value").as_string());
    }
    return "(none)";
  }

  AgentContext ctx_;
  std::shared_ptr<halvo::testing::WindowRecorder> window_ =
      std::make_shared<halvo::testing::WindowRecorder>();
};

// Runs a whole extraction over a reply that mixes entries to store with entries to skip, then
// checks each destination: memory rows, contacts, window messages, the vector index and the
// account profile.
TEST_F(ExtractionTest, WritesFactsItemsAndContacts) {
  ASSERT_TRUE(
      run_io(memory_store().set_unique_memory("my_human", "- Prénom : Oskel\nVit à Lyon\n")).stored());
  // "Jo" is a prefix of this contact's name. The row is here to show that the extracted line "-
  // Jo" creates a contact of its own instead of changing John Smith.
  fake().insert("app_mail_contact", json::object{{"user_id", kUser},
                                                 {"org_uuid", org_},
                                                 {"name", "John Smith"},
                                                 {"first_name", "John"},
                                                 {"last_name", "Smith"}});
  // The profile starts with an e-mail, so the different one in the second reply must be ignored,
  // while the missing first name may be filled.
  run_io(client()->update_account_memory(
      json::object{{"profile", json::object{{"email", "kept@ex.test"}}}}));
  reply({"```json\n[" 
         R"({"category":"my_human","section":"Lieu","content":"- Vit à Lyon"},)"
         R"({"category":"my_human","section":"Goûts","content":"- Joue du violoncelle"},)"
         R"({"category":"facts","section":"Stack","content":"- Le backend est en C++20"},)"
         R"({"category":"contacts","section":"Équipe","content":"- Tovan Brivane (tovan@ex.test), CTO at Acme [ami]"},)"
         R"({"category":"contacts","section":"Équipe","content":"- Jo"},)"
         R"({"category":"soul","section":"Persona","content":"- Je suis autre"},)"
         R"({"category":"projects","section":"","content":"- sans section"})"
         "]\n```",
         R"({"profile":{"email":"new@ex.test","first_name":"Oskel","phone":""}})"});

  // Four of the seven entries count: the cello fact, the Stack item, Tovan and Jo. Not counted are
  // the Lyon fact, already stored, the `soul` entry, whose category is not accepted, and the
  // project with an empty section.
  EXPECT_EQ(run_io(extract_memories(ctx_, ctx_.sequence_id)), 4);

  // The new fact is appended without its bullet, and the lines already there keep their form and
  // order.
  EXPECT_EQ(value_of("my_human"), "- Prénom : Oskel\nVit à Lyon\nJoue du violoncelle\n");
  EXPECT_EQ(value_of("Stack"), "- Le backend est en C++20");
  EXPECT_EQ(value_of("soul"), "(none)");
  const auto prompt = chat_calls().at(0).at("json").at("messages").at(0).at("content");
  EXPECT_NE(std::string(prompt.as_string()).find("Humain: Je joue du violoncelle\nVexo: Super !"),
            std::string::npos);

  std::map<std::string, json::object> contacts;
  for (const auto& r : fake().rows("app_mail_contact")) {
    contacts[std::string(r.at("name").as_string())] = r.as_object();
  }
  // The seeded John Smith plus the two extracted people.
  ASSERT_EQ(contacts.size(), 3u);
  const auto& tovan = contacts.at("Tovan Brivane");
  EXPECT_EQ(tovan.at("first_name"), std::string("Tovan"));
  EXPECT_EQ(tovan.at("last_name"), std::string("Brivane"));
  EXPECT_EQ(tovan.at("email"), std::string("tovan@ex.test"));
  EXPECT_EQ(tovan.at("job_title"), std::string("CTO"));
  EXPECT_EQ(tovan.at("enterprise"), std::string("Acme"));
  EXPECT_EQ(tovan.at("relation_with_me"), std::string("ami"));
  EXPECT_EQ(tovan.at("org_uuid"), org_);
  EXPECT_EQ(contacts.at("John Smith").at("first_name"), std::string("John"));
  EXPECT_TRUE(contacts.contains("Jo"));

  const auto updates = window_->of_type("memory_updated");
  // The first message comes from adding the fact to `my_human`, the second closes the run with the
  // total of 4. Items and contacts send none of their own.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(json::serialize(updates[0]), R"({"type":"memory_updated","category":"my_human"})");
  EXPECT_EQ(json::serialize(updates[1]), R"({"type":"memory_updated","count":4})");
  // The alias re-indexed deep_memory.
  EXPECT_EQ(vector_store().count("memory_chunks/" + std::string(kUser) + "/" + org_,
                                 {{"category", "deep_memory"}}),
            1u);
  const auto profile = run_io(client()->get_account_memory()).at("profile").as_object();
  EXPECT_EQ(profile.at("email"), std::string("kept@ex.test"));
  EXPECT_EQ(profile.at("first_name"), std::string("Oskel"));
  // The model's empty phone value is dropped, not stored as an empty field.
  EXPECT_FALSE(profile.contains("phone"));

  // A second run with the same contact updates the row found by its e-mail.
  reply({R"([{"category":"contacts","section":"x","content":"- Tovan B (TOVAN@ex.test), CEO at Acme"}])",
         "{}"});
  // The address differs from the stored one in letter case only and the name has changed, so this
  // single update depends on e-mail matching that ignores case.
  EXPECT_EQ(run_io(extract_memories(ctx_, ctx_.sequence_id)), 1);
  // Without the clear, the old key "Tovan Brivane" would stay beside the new "Tovan B" and the
  // size would be 4 instead of 3.
  contacts.clear();
  for (const auto& r : fake().rows("app_mail_contact")) {
    contacts[std::string(r.at("name").as_string())] = r.as_object();
  }
  EXPECT_EQ(contacts.size(), 3u);
  EXPECT_EQ(contacts.at("Tovan B").at("job_title"), std::string("CEO"));
  // The second line names no relation, and the update leaves the stored one as it was.
  EXPECT_EQ(contacts.at("Tovan B").at("relation_with_me"), std::string("ami"));
}

// Each run returns 0, but for different reasons: an empty array is a normal result and logs
// nothing, while text that is not JSON and an object in place of the array are each logged as a
// failure.
TEST_F(ExtractionTest, NothingToDoAndFailures) {
  halvo::testing::LogCapture log;
  reply({"[]", "not json", R"({"items":[]})"});
  EXPECT_EQ(run_io(extract_memories(ctx_, ctx_.sequence_id)), 0);
  EXPECT_EQ(run_io(extract_memories(ctx_, ctx_.sequence_id)), 0);
  EXPECT_EQ(log.count("🧠 Memory extraction failed (non-critical): "), 1u) << log.text();
  EXPECT_EQ(run_io(extract_memories(ctx_, ctx_.sequence_id)), 0);
  EXPECT_EQ(log.count("🧠 Memory extraction failed (non-critical): "), 2u) << log.text();
  EXPECT_TRUE(window_->of_type("memory_updated").empty());
  // One call per run: as nothing was written, no run went on to ask for profile fields.
  EXPECT_EQ(chat_calls().size(), 3u);

  // No model access: nothing is asked of anyone.
  llm::get_halvo_auth_client().clear_tokens();
  llm::drop_cloud_db_client();
  llm::clear_proxy_caches();
  // Empties the fake's request log, which still holds the earlier calls, so that the check below
  // sees only what the signed-out run sends.
  fake().reset();
  EXPECT_EQ(run_io(extract_memories(ctx_, ctx_.sequence_id)), 0);
  EXPECT_TRUE(fake().log().empty()) << json::serialize(fake().log());
}

}  // namespace
}  // namespace vexo::memory
