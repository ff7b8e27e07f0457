// The memory and self-management tools against the fake cloud, signed in to a team.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <regex>
#include <string>

#include "vexo/agent/memory_store.h"
#include "vexo/config/settings.h"
#include "vexo/database/settings_db.h"
#include "vexo/tools/cloud_tool_test.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools {
namespace {

using namespace llm::fake_cloud;
namespace json = boost::json;

// The tests call the tools by name and look at three outcomes: the answer text, the rows left in
// the fake tables and the messages sent to the window. The window's messages pile up over a test,
// so a test that wants only the later ones clears them first.
class MemoryToolsTest : public test_support::CloudToolTest {
 protected:
  // The value of the first row with this key, whatever its category. A single-text category is
  // kept in a row keyed by its own name, so stored("soul") reads the whole soul, while
  // stored("Stack") reads one item. "(none)" tells a missing row from one whose value is empty.
  std::string stored(const std::string& key) {
    for (const auto& r : fake().rows("worker_memory")) {
      if (r.at("key") == key) return std::string(r.at("value").as_string());
    }
    return "(none)";
  }
  // Puts a category's text in place through the store, without going through the tool under test.
  // When the ASSERT fails it leaves only this helper; the calling test goes on.
  void set(const std::string& category, const std::string& text) {
    ASSERT_TRUE(run(memory_store().set_unique_memory(category, text)).stored());
  }
  // Whole JSON strings are compared, which also pins the field names, their order and the absence
  // of further fields.
  std::vector<std::string> events(std::string_view type) {
    std::vector<std::string> out;
    for (const auto& m : window_->of_type(type)) out.push_back(json::serialize(m));
    return out;
  }
};

// my_human is a list with one fact to a line, and the tool's line numbers count from 1 over the
// facts. One list is followed through add, update and delete, so each expected text depends on the
// calls before it.
TEST_F(MemoryToolsTest, RememberHumanNumbersFacts) {
  EXPECT_EQ(tool("remember_human", {{"action", "add"}, {"fact", " Lives in Lyon "}}),
            "✅ Remembered (line 1): Lives in Lyon");
  // The spaces around the fact are gone, and the stored line ends with a line feed.
  EXPECT_EQ(stored("my_human"), "Lives in Lyon\n");
  EXPECT_EQ(events("memory_updated"),
            std::vector<std::string>{R"({"type":"memory_updated","category":"my_human"})"});

  set("my_human", "a\n\n  \nb\nc\n");
  // The text has five lines, two of them empty or made of spaces, and shows as three facts; b is
  // number 2 although it stands on the fourth line.
  EXPECT_EQ(tool("read_memory", {{"category", "my_human"}}),
            "📂 **MY_HUMAN** (3 facts):\n\n1. a\n2. b\n3. c");
  EXPECT_EQ(tool("remember_human", {{"action", "update"}, {"line", 1}, {"fact", "z"}}),
            "✅ Updated line 1: «a» → «z»");
  EXPECT_EQ(stored("my_human"), "z\nb\nc\n");  // the blank lines went at the first write
  EXPECT_EQ(tool("remember_human", {{"action", "delete"}, {"line", "2"}}), "✅ Deleted line 2: «b»");
  EXPECT_EQ(stored("my_human"), "z\nc\n");

  // With two facts left, 0 and 4 lie on either side of the valid range. The order of the checks
  // shows too: an update with neither argument is refused for its line, not for its fact. The
  // comparison after the loop confirms that no refusal touched the list.
  const std::vector<std::pair<json::object, std::string>> refusals = {
      {{{"action", "delete"}, {"line", 4}}, "Error: line 4 does not exist (1–2)."},
      {{{"action", "delete"}, {"line", 0}}, "Error: line 0 does not exist (1–2)."},
      {{{"action", "delete"}}, "Error: 'line' number is required for delete."},
      {{{"action", "update"}, {"line", 1}}, "Error: 'fact' is required for update."},
      {{{"action", "update"}}, "Error: 'line' number is required for update."},
      {{{"action", "add"}}, "Error: 'fact' is required for add."},
      {{{"action", "x"}}, "Error: unknown action 'x'. Use add, update, or delete."},
  };
  for (const auto& [args, want] : refusals) EXPECT_EQ(tool("remember_human", args), want);
  EXPECT_EQ(stored("my_human"), "z\nc\n");

  set("my_human", "");
  EXPECT_EQ(tool("remember_human", {{"action", "delete"}, {"line", 1}}),
            "Error: line 1 does not exist (1–0).");
  EXPECT_EQ(tool("read_memory", {{"category", "my_human"}}),
            "📂 **MY_HUMAN** (empty — I don't know my human yet)");

  // Earlier calls have already sent memory_updated; without clearing them the last check could not
  // show that the refused call sent none.
  window_->messages.clear();
  sign_out();
  EXPECT_EQ(tool("remember_human", {{"action", "add"}, {"fact", "x"}}),
            "Halvo account not connected. Please authenticate in Settings.");
  EXPECT_TRUE(events("memory_updated").empty());
}

// Three kinds of category answer in their own way: a single text such as soul is shown as it
// stands, items as a list with their ids, contacts as JSON. Each is read while empty first,
// because the lines below fill them for the rest of the test.
TEST_F(MemoryToolsTest, ReadMemoryShowsEachCategory) {
  EXPECT_EQ(tool("read_memory", {{"category", "x"}}),
            "Error: Invalid category 'x'. Valid: my_human, soul, computer, projects, deep_memory, "
            "contacts");
  EXPECT_EQ(tool("read_memory", {{"category", "soul"}}), "Memory `soul` is empty.");
  // facts is accepted as another name for deep_memory, and the answer uses the latter.
  EXPECT_EQ(tool("read_memory", {{"category", "facts"}}), "Memory `deep_memory` is empty (no items).");
  EXPECT_EQ(tool("read_memory", {{"category", "contacts"}}), "No contacts found.");

  set("soul", std::string(2999, 's') + "é");
  // The limit of 3000 counts code points, not bytes: 2999 letters and an é are 3000 characters but
  // 3001 bytes, and are shown whole. With one more letter there are 3001 characters; the cut falls
  // before the é, and the heading gives the full count.
  EXPECT_EQ(tool("read_memory", {{"category", "soul"}}), "📂 **SOUL**:\n\n" + std::string(2999, 's') + "é");
  set("soul", std::string(3000, 's') + "é");
  const std::string long_soul = tool("read_memory", {{"category", "soul"}});
  EXPECT_EQ(long_soul, "📂 **SOUL** (3001 chars, truncated):\n\n" + std::string(3000, 's') +
                           "\n\n... [truncated]");

  ASSERT_TRUE(run(memory_store().add_memory_item("Stack", std::string(201, 'v'), "deep_memory")).stored());
  const std::string items = tool("read_memory", {{"category", "deep_memory"}});
  // The id is not known beforehand, so the pattern takes any run of hex digits and dashes.
  // regex_match has to cover the whole answer, so 200 letters followed by the dots prove that the
  // 201st was cut.
  const std::regex line(R"(📂 \*\*DEEP_MEMORY\*\* \(1 items\):\n\n- \*\*\[[0-9a-f-]+\]\*\* Stack: v{200}\.\.\.)");
  EXPECT_TRUE(std::regex_match(items, line)) << items;

  fake().insert("app_mail_contact", json::object{{"user_id", kUser}, {"org_uuid", org_}, {"name", "Renée"}});
  const std::string contacts = tool("read_memory", {{"category", "contacts"}});
  EXPECT_TRUE(contacts.starts_with("📂 **CONTACTS** (1 entries):\n\n[\n  {")) << contacts;
  EXPECT_NE(contacts.find(R"("name": "Ren\u00e9e")"), std::string::npos) << contacts;

  sign_out();
  EXPECT_EQ(tool("read_memory", {{"category", "contacts"}}), "Halvo not connected.");
}

// Items are edited and deleted by id, a single text such as soul by the wording to be replaced.
// The test goes both ways, then tries a failing write and a signed-out call.
TEST_F(MemoryToolsTest, UpdateMemoryOnItemsAndSingleTexts) {
  EXPECT_EQ(tool("update_memory", {{"category", "facts"}, {"section", "Stack"}, {"content", "C++20"}}),
            "✅ Memory added to `deep_memory`: key='Stack'");
  EXPECT_EQ(stored("Stack"), "C++20");
  // An item called soul would share its key with the row that holds the soul's text in the same
  // table, so the store refuses the name.
  EXPECT_EQ(tool("update_memory", {{"category", "projects"}, {"key", "soul"}, {"content", "x"}}),
            "Error updating memory: Reserved memory key: soul");

  // The answer to the add names only the key, so the id that edit and delete need is looked up in
  // the fake's rows.
  std::string id;
  for (const auto& r : fake().rows("worker_memory")) {
    if (r.at("key") == std::string("Stack")) id = std::string(r.at("id").as_string());
  }
  EXPECT_EQ(tool("update_memory", {{"action", "edit"}, {"category", "deep_memory"}, {"memory_id", id},
                                   {"content", "C++23"}}),
            "✅ Memory item " + id + " updated in `deep_memory`.");
  EXPECT_EQ(stored("Stack"), "C++23");
  EXPECT_EQ(tool("update_memory", {{"action", "delete"}, {"category", "deep_memory"}, {"memory_id", id}}),
            "✅ Memory item " + id + " deleted from `deep_memory`.");
  EXPECT_EQ(stored("Stack"), "(none)");

  set("soul", "## Style\nold\n");
  window_->messages.clear();
  EXPECT_EQ(tool("update_memory", {{"action", "edit"}, {"category", "soul"}, {"old_content", "absent"},
                                   {"content", "x"}}),
            "❌ Content not found in `soul`. Make sure the text matches exactly.");
  // The event goes out although no text matched and the soul is unchanged, so a listener cannot
  // take it as proof of a change.
  EXPECT_EQ(events("memory_updated"),
            std::vector<std::string>{R"({"type":"memory_updated","category":"soul"})"});
  EXPECT_EQ(tool("update_memory", {{"action", "edit"}, {"category", "soul"}, {"old_content", "old"},
                                   {"content", "new"}}),
            "✅ Memory edited in `soul`: Replaced content successfully.");
  EXPECT_EQ(tool("update_memory", {{"category", "computer"}, {"section", "OS"}, {"content", "Linux"}}),
            "✅ Memory updated: Added to `computer` → section 'OS'");
  // computer had no text, so the section's heading is made along with its content, with an empty
  // line between them.
  EXPECT_EQ(stored("computer"), "## OS\n\nLinux\n");
  EXPECT_EQ(tool("update_memory", {{"action", "delete"}, {"category", "soul"}}),
            "Error: 'old_content' is required for 'delete' on unique categories.");
  EXPECT_EQ(tool("update_memory", {{"action", "move"}, {"category", "soul"}}),
            "Error: Invalid action 'move'. Valid: add, edit, delete");
  set("soul", "");
  EXPECT_EQ(tool("update_memory", {{"action", "delete"}, {"category", "soul"}, {"old_content", "x"}}),
            "Error updating memory: Memory category is empty: soul");

  // The fake is told to answer a POST to this table with status 500, so a valid request fails at
  // the write. Only the start of the answer is compared, and no event may follow a write that did
  // not happen.
  fake().script({json::object{{"path", "/rest/v1/worker_memory"}, {"method", "POST"}, {"status", 500}}});
  window_->messages.clear();
  const std::string refused =
      tool("update_memory", {{"category", "computer"}, {"section", "A"}, {"content", "b"}});
  EXPECT_TRUE(refused.starts_with("Error updating memory: ")) << refused;
  EXPECT_TRUE(events("memory_updated").empty());

  sign_out();
  EXPECT_EQ(tool("update_memory", {{"category", "deep_memory"}, {"section", "k"}, {"content", "v"}}),
            "Halvo account not connected. Please authenticate in Settings.");
  EXPECT_TRUE(events("memory_updated").empty());
}

TEST_F(MemoryToolsTest, UpdateMemoryOnMyHumanEditsTheNamedFact) {
  set("my_human", "Lives in Lyon\nPlays cello\n");
  EXPECT_EQ(tool("update_memory", {{"action", "delete"}, {"category", "my_human"},
                                   {"old_content", "- Plays cello"}}),
            "✅ Deleted line 2: «Plays cello»");
  EXPECT_EQ(tool("update_memory", {{"action", "edit"}, {"category", "my_human"},
                                   {"old_content", "Lives in Lyon"}, {"content", "- Lives in Paris"}}),
            "✅ Updated line 1: «Lives in Lyon» → «Lives in Paris»");
  EXPECT_EQ(stored("my_human"), "Lives in Paris\n");
  EXPECT_EQ(tool("update_memory", {{"action", "delete"}, {"category", "my_human"}, {"old_content", "nope"}}),
            "❌ Content not found in `my_human`. Make sure the text matches exactly.");
  // Without content the section stands in as the fact, again without its dash. With neither there
  // is no fact to add, and the answer points to remember_human.
  EXPECT_EQ(tool("update_memory", {{"category", "my_human"}, {"section", " - Owns a cat"}}),
            "✅ Remembered (line 2): Owns a cat");
  EXPECT_EQ(tool("update_memory", {{"category", "my_human"}}),
            "Use `remember_human(action='add', fact='...')` instead of update_memory for my_human.");
  EXPECT_EQ(stored("my_human"), "Lives in Paris\nOwns a cat\n");
}

// Contacts have a table of their own, and none of these calls sends memory_updated; the last line
// checks that for the whole test.
TEST_F(MemoryToolsTest, UpdateMemoryOnContacts) {
  // The free text is split: the part in brackets becomes the email, what stands before it the
  // name.
  EXPECT_EQ(tool("update_memory", {{"category", "contacts"}, {"content", "Tovan Brivane (t@ex.test)"}}),
            "✅ Contact created: Tovan Brivane");
  EXPECT_EQ(tool("update_memory", {{"category", "contacts"}, {"email", "x@ex.test"}}),
            "Error: At least first_name or last_name is required for contacts.");
  const auto rows = fake().rows("app_mail_contact");
  // Exactly one row shows that the refused call, which gave only an email, left nothing behind. An
  // ASSERT is needed because the lines below index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("email"), std::string("t@ex.test"));
  EXPECT_EQ(rows[0].at("org_uuid"), org_);
  const std::string id(rows[0].at("id").as_string());
  // Edit takes the id as contact_id; delete below takes the same id as memory_id.
  EXPECT_EQ(tool("update_memory", {{"action", "edit"}, {"category", "contacts"}, {"contact_id", id},
                                   {"job_title", "CTO"}}),
            "✅ Contact " + id + " updated.");
  EXPECT_EQ(fake().rows("app_mail_contact")[0].at("job_title"), std::string("CTO"));
  EXPECT_EQ(tool("update_memory", {{"action", "edit"}, {"category", "contacts"}, {"contact_id", id}}),
            "Error: Provide at least one field to update.");
  EXPECT_EQ(tool("update_memory", {{"action", "delete"}, {"category", "contacts"}}),
            "Error: 'memory_id' (contact_id) is required for delete.");
  EXPECT_EQ(tool("update_memory", {{"action", "delete"}, {"category", "contacts"}, {"memory_id", id}}),
            "✅ Contact " + id + " deleted.");
  EXPECT_TRUE(fake().rows("app_mail_contact").empty());
  EXPECT_TRUE(events("memory_updated").empty());
}

// A change is announced with soul_updated, a refusal is not. Of the seven calls before the count,
// two adds, one edit and one replace succeed, which makes four.
TEST_F(MemoryToolsTest, UpdateSoulAndProfile) {
  set("soul", "Intro\n## Style guide\nold");
  // "Style" finds the heading "Style guide", so part of a title is enough to name a section. The
  // new text goes directly below the heading, ahead of what was there.
  EXPECT_EQ(tool("update_soul", {{"action", "add"}, {"section", "Style"}, {"content", "new"}}),
            "✅ Added to section 'Style'.");
  EXPECT_EQ(stored("soul"), "Intro\n## Style guide\n\nnew\nold");
  EXPECT_EQ(tool("update_soul", {{"action", "add"}, {"section", "Tone"}, {"content", "calm"}}),
            "✅ Created new section 'Tone'.");
  EXPECT_EQ(stored("soul"), "Intro\n## Style guide\n\nnew\nold\n\n## Tone\n\ncalm\n");
  EXPECT_EQ(tool("update_soul", {{"action", "replace"}}), "Error: content is required");
  EXPECT_EQ(tool("update_soul", {{"action", "edit"}, {"old_content", "zzz"}, {"content", "y"}}),
            "Error: old_content not found in soul.");
  EXPECT_EQ(tool("update_soul", {{"action", "edit"}, {"old_content", "calm"}, {"content", "warm"}}),
            "✅ Soul updated.");
  EXPECT_EQ(tool("update_soul", {{"action", "jump"}, {"content", "y"}}),
            "Error: Unknown action 'jump'. Use 'add', 'edit', or 'replace'.");
  EXPECT_EQ(tool("update_soul", {{"action", "replace"}, {"content", "Je suis Zarel."}}),
            "✅ Soul replaced entirely.");
  EXPECT_EQ(stored("soul"), "Je suis Zarel.");
  EXPECT_EQ(events("soul_updated").size(), 4u);

  // An empty string and a null count as not given; with nothing else in the call there is nothing
  // to write and no event.
  EXPECT_EQ(tool("update_profile", {{"profile", json::object{{"first_name", ""}, {"bio", nullptr}}}}),
            "No fields to update.");
  EXPECT_TRUE(events("profile_updated").empty());
  EXPECT_EQ(tool("update_profile", {{"profile", json::object{{"first_name", "Oskel"}}},
                                    {"preferences", json::object{{"length", "Concise"}}}}),
            "✅ Profile updated: profile.first_name, preferences.length");
  EXPECT_EQ(tool("update_profile", {{"company", json::object{{"name", "Acme"}}}}),
            "✅ Profile updated: company.name");
  // The company came in a separate call, and the earlier profile and preferences are still there:
  // an update merges into the stored memory. Comparing parsed values leaves the order of the keys
  // out of it.
  EXPECT_EQ(json::value(run(client()->get_account_memory())),
            json::parse(R"({"profile":{"first_name":"Oskel"},"company":{"name":"Acme"},"preferences":{"length":"Concise"}})"));
  EXPECT_EQ(events("profile_updated").size(), 2u);

  sign_out();
  EXPECT_EQ(tool("update_soul", {{"action", "replace"}, {"content", "x"}}),
            "Halvo account not connected. Please authenticate in Settings.");
  EXPECT_EQ(tool("update_profile", {{"profile", json::object{{"first_name", "x"}}}}),
            "Error: Halvo not connected");
  EXPECT_EQ(events("soul_updated").size(), 4u);
}

TEST_F(MemoryToolsTest, SearchesInMemoryAndPastChats) {
  EXPECT_EQ(tool("search_memory", {{"query", " "}}), "❌ Missing 'query' parameter.");
  EXPECT_EQ(tool("search_memory", {{"query", "violoncelle"}, {"n_results", 50}}),
            "Aucun résultat trouvé dans ma mémoire.");

  const std::string long_text = std::string(100, 'a') + " Le Budget " + std::string(100, 'b');
  fake().insert("app_chat", json::object{{"id", "c1"}, {"org_uuid", org_}, {"user_id", kUser},
                                         {"title", "Plan"}, {"vexo_activated", true},
                                         {"messages", json::array{
                                             json::object{{"role", "user"}, {"content", long_text},
                                                          {"timestamp", "t1"}},
                                             json::object{{"role", "assistant"}, {"content", "budget ok"}}}}});
  // max_results 0 still gives one result, although two messages match. Letter case is ignored, as
  // the text has "Budget".
  const std::string found = tool("search_in_chats", {{"query", "budget"}, {"max_results", 0}});
  // The match starts at index 104, after 100 letters and " Le ". The snippet reaches 80 characters
  // to each side of the word: back to 24, which leaves 76 letters a, and on to 190, which takes
  // the space and 79 letters b. Both ends are cut, so both get dots.
  const std::string snippet = "..." + std::string(76, 'a') + " Le Budget " + std::string(79, 'b') + "...";
  EXPECT_EQ(found, "🔍 **Search results for** \"budget\" (1 found):\n\n**[Plan]** (user, t1)\n> " +
                       snippet + "\n");
  EXPECT_EQ(tool("search_in_chats", {{"query", "nothing"}}),
            "No results found for \"nothing\" in chat history.");
  EXPECT_TRUE(tool("search_in_chats", {{"query", "budget"}})
                  .starts_with("🔍 **Search results for** \"budget\" (2 found):\n\n**[Plan]** (user, t1)"));
  sign_out();
  EXPECT_EQ(tool("search_in_chats", {{"query", "budget"}}),
            "❌ Halvo not connected. Cannot search conversations.");
}

// The item is shown with its key as a heading above its value. The figure of the distance is left
// out of the comparison, so the check does not depend on how it is computed.
TEST_F(MemoryToolsTest, SearchMemoryAsksForTenAtMost) {
  ASSERT_TRUE(run(memory_store().add_memory_item("Cello", "Joue du violoncelle", "deep_memory")).stored());
  const std::string found = tool("search_memory", {{"query", "violoncelle"}, {"n_results", 50}});
  EXPECT_TRUE(found.starts_with("🔍 **Résultats pour** \"violoncelle\" (1 trouvés):\n\n**[deep_memory]** (distance: "))
      << found;
  EXPECT_NE(found.find("## Cello\nJoue du violoncelle"), std::string::npos) << found;
}

// These tools work on the AgentContext passed in: the overview reads its messages, the saved
// summary is loaded back through it, and pausing sets its flag.
TEST_F(MemoryToolsTest, ConversationTools) {
  AgentContext agent;
  agent.sequence_id = "seq-memory-tools-1";
  EXPECT_EQ(tool("summarize_conversation", {}, &agent), "No conversation to summarize.");
  // Even numbers are the user's, odd ones the assistant's, three of each. The wrench sign in the
  // three answers is what the overview counts as tool calls.
  for (int i = 0; i < 6; ++i) {
    agent.messages.push_back(json::object{{"role", i % 2 ? "assistant" : "user"},
                                          {"content", (i % 2 ? "🔧 answer " : "question ") + std::to_string(i)}});
  }
  const std::string all = tool("summarize_conversation", {}, &agent);
  EXPECT_TRUE(all.starts_with("## 📊 Conversation Overview\n- Messages: 6 (3 user, 3 assistant)\n"
                              "- Tool calls detected: 3\n\n## 👤 User Messages (derniers)\n- question 0...")) << all;
  // The sign is taken out of the quoted answer but the space after it stays, hence two spaces
  // after the dash.
  EXPECT_NE(all.find("## 💬 Key Assistant Responses\n-  answer 1..."), std::string::npos) << all;
  // The cut keeps 50 fewer than max_length, here the first 50 of 100. At 10 that would fall below
  // zero, and only the marker is left.
  const std::string cut = tool("summarize_conversation", {{"max_length", 100}}, &agent);
  EXPECT_EQ(cut, std::string(utils::utf8_prefix(all, 50)) + "\n\n... [truncated]");
  EXPECT_EQ(tool("summarize_conversation", {{"max_length", 10}}, &agent), "\n\n... [truncated]");
  EXPECT_EQ(tool("summarize_conversation", {{"focus", "other"}}, &agent), "");

  // 49 and 50 letters stand on either side of the minimum, which is itself accepted.
  EXPECT_EQ(tool("save_sequence_summary", {{"summary", std::string(49, 'x')}}, &agent),
            "Error: Summary too short. Please provide a meaningful summary (at least 50 characters).");
  EXPECT_EQ(tool("save_sequence_summary", {{"summary", std::string(50, 'x')}}, &agent),
            "✅ Summary saved (50 chars). Future messages will use this summary + only the last 2 "
            "messages for context.");
  EXPECT_EQ(agent.load_sequence_summary(), std::string(50, 'x'));
  EXPECT_EQ(tool("clear_sequence_summary", {}, &agent),
            "✅ Summary cleared. Full message history will be used again.");
  EXPECT_FALSE(agent.load_sequence_summary());

  EXPECT_EQ(tool("pause_agent", {}, &agent), "Agent paused: Waiting for user input");
  EXPECT_TRUE(agent.is_paused);

  const std::string now = tool("get_current_time", {});
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(Current time: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \S+)"))) << now;
}

// The switch is held twice, as the running value in config::settings() and in the database, and
// the window is told of a change.
TEST_F(MemoryToolsTest, LearningModeIsASetting) {
  EXPECT_EQ(tool("activate_learning_mode", {{"action", "maybe"}}),
            "Error: action must be 'activate' or 'deactivate'.");
  EXPECT_TRUE(tool("activate_learning_mode", {{"action", " Activate "}}).starts_with("Learning mode is now ON."));
  EXPECT_TRUE(config::settings().LEARNING_ACTIVATED);
  EXPECT_EQ(events("settings_updated"),
            std::vector<std::string>{R"({"type":"settings_updated","learning_activated":true})"});
  // Setting the running value back by hand leaves only the database to say ON, so the reload
  // proves that the tool wrote it there too.
  config::settings().LEARNING_ACTIVATED = false;
  database::load_app_settings_from_db();
  EXPECT_TRUE(config::settings().LEARNING_ACTIVATED);  // as after a restart
  EXPECT_EQ(tool("activate_learning_mode", {{"action", "deactivate"}}), "Learning mode is now OFF.");
  EXPECT_FALSE(config::settings().LEARNING_ACTIVATED);
}

}  // namespace
}  // namespace vexo::tools
