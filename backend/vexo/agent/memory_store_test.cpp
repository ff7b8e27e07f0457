// The memory store against the fake cloud: category checks before any request, reads that
// degrade to empty, writes that say whether they were stored, and the rows they leave.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>

#include "testing/log_capture.h"
#include "vexo/agent/agent_context.h"
#include "vexo/agent/memory_store.h"
#include "testing/fake_cloud_driver.h"

namespace vexo {
namespace {

using namespace llm::fake_cloud;
namespace json = boost::json;
using halvo::testing::run_io;

// Adds two views of the fake cloud that bypass the store under test: the rows it holds now, and
// how many requests reached the memory table. Comparing the request count before and after a call
// shows whether the call was turned away locally.
class MemoryStoreTest : public TeamCloudTest {
 protected:

  // The worker_memory rows as key → value/category.
  std::map<std::string, std::pair<std::string, std::string>> rows() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& r : fake().rows("worker_memory")) {
      const auto& o = r.as_object();
      // Indexed by key, so two rows with the same key would show up as one, the later in the list
      // winning.
      out[std::string(o.at("key").as_string())] = {std::string(o.at("value").as_string()),
                                                   std::string(o.at("category").as_string())};
    }
    return out;
  }

  std::size_t memory_requests() { return rest_log({}, "/rest/v1/worker_memory").size(); }
};

// Turns the expected exception into its message. A call that does not throw gives "no error",
// which makes a readable mismatch, and other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(MemoryStoreTest, CategoryAndKeyChecksComeFirstAndSendNothing) {
  auto& s = memory_store();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* error;
  };
  // Each call is wrapped in a lambda so that it runs inside error_of's try block and not while the
  // table is being built. "contacts" stands for a name that belongs to neither kind of category.
  const std::vector<Case> cases = {
      {"unique of a multi category", [&] { run_io(s.get_unique_memory("projects")); },
       "Not a unique category: projects"},
      {"set of a multi category", [&] { run_io(s.set_unique_memory("deep_memory", "x")); },
       "Not a unique category: deep_memory"},
      {"unique of contacts", [&] { run_io(s.get_unique_memory("contacts")); },
       "Not a unique category: contacts"},
      {"list of a unique category", [&] { run_io(s.list_memory_items("soul")); },
       "Not a multi category: soul"},
      {"add to a unique category", [&] { run_io(s.add_memory_item("k", "v", "my_human")); },
       "Not a multi category: my_human"},
      {"item keyed soul", [&] { run_io(s.add_memory_item("soul", "evil", "deep_memory")); },
       "Reserved memory key: soul"},
      {"item keyed computer_profile",
       [&] { run_io(s.add_memory_item("computer_profile", "x", "projects")); },
       "Reserved memory key: computer_profile"},
      {"renamed to my_human",
       [&] { run_io(s.update_memory_item("some-id", "x", std::string("my_human"))); },
       "Reserved memory key: my_human"},
  };
  // Gives the rejected item keyed "soul" a real text it could have overwritten. It comes before
  // the count because this write does send a request.
  ASSERT_TRUE(run_io(s.set_unique_memory("soul", "I am kind.")).stored());
  const auto before = memory_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.call), c.error);
  }
  // Equal counts show that none of the eight rejected calls got as far as the cloud.
  EXPECT_EQ(memory_requests(), before);
  EXPECT_EQ(rows().at("soul"), std::make_pair(std::string("I am kind."), std::string("soul")));
  // Signed out, the checks still come first.
  llm::get_halvo_auth_client().clear_tokens();
  // With no connection, a read that passed its check would return empty text, so the error shows
  // that the check runs before the client is looked up.
  EXPECT_EQ(error_of([&] { run_io(s.get_unique_memory("projects")); }),
            "Not a unique category: projects");
}

TEST_F(MemoryStoreTest, SignedOutReadsAreEmptyAndWritesAreNotConnected) {
  llm::get_halvo_auth_client().clear_tokens();
  llm::drop_cloud_db_client();
  auto& s = memory_store();
  // Counts requests to any path, not just the memory table.
  const auto before = rest_log().size();
  EXPECT_EQ(run_io(s.get_unique_memory("my_human")), "");
  EXPECT_TRUE(run_io(s.list_memory_items("projects")).empty());
  // One write of each kind, with arguments that pass the category and key checks, so NotConnected
  // is the only reason left to refuse them.
  for (const auto& w : {run_io(s.set_unique_memory("soul", "x")),
                        run_io(s.add_memory_item("k", "v", "deep_memory")),
                        run_io(s.update_memory_item("id", "v", std::nullopt)),
                        run_io(s.delete_memory_item("id"))}) {
    EXPECT_EQ(w.status, MemoryWriteStatus::NotConnected);
  }
  EXPECT_EQ(rest_log().size(), before);
}

TEST_F(MemoryStoreTest, ItemsUpsertByKeyAcrossCategoriesNewestFirst) {
  auto& s = memory_store();
  const auto first = run_io(s.add_memory_item("k", "one", "deep_memory"));
  ASSERT_TRUE(first.stored());
  EXPECT_EQ(first.row.at("value"), "one");
  ASSERT_TRUE(run_io(s.add_memory_item("k", "two", "deep_memory")).stored());
  ASSERT_TRUE(run_io(s.add_memory_item("site", "a website", "projects")).stored());
  ASSERT_TRUE(run_io(s.add_memory_item("plan", "old", "deep_memory")).stored());
  // Four adds with three distinct keys: the second "k" replaced "one" with "two", and "site" went
  // to projects. That leaves "plan" and "k" here, the most recently written first.
  auto items = run_io(s.list_memory_items("deep_memory"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].key, "plan");
  EXPECT_EQ(items[1].value, "two");
  EXPECT_EQ(items[1].category, "deep_memory");
  EXPECT_FALSE(items[1].updated_at.empty());

  // A changed row comes first; a key of the other category moves its row here.
  ASSERT_TRUE(run_io(s.update_memory_item(items[1].id, "three", std::nullopt)).stored());
  // "k" was updated first and "site" moved after it, so the expected order is site, k, plan, and
  // projects is left empty.
  ASSERT_TRUE(run_io(s.add_memory_item("site", "now a fact", "deep_memory")).stored());
  items = run_io(s.list_memory_items("deep_memory"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].key, "site");
  EXPECT_EQ(items[1].key, "k");
  EXPECT_EQ(items[1].value, "three");
  EXPECT_TRUE(run_io(s.list_memory_items("projects")).empty());

  // A rename keeps the category; a delete removes the row.
  ASSERT_TRUE(run_io(s.update_memory_item(items[1].id, "four", std::string("key two"))).stored());
  ASSERT_TRUE(run_io(s.delete_memory_item(items[2].id)).stored());
  const auto left = rows();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left.at("key two"), std::make_pair(std::string("four"), std::string("deep_memory")));
  EXPECT_EQ(left.at("site").second, "deep_memory");
}

TEST_F(MemoryStoreTest, UniqueCategoriesAndEverything) {
  auto& s = memory_store();
  // Nothing has been written yet, and all five categories must still be present, in the order of
  // kAllMemoryCategories.
  const auto all_empty = run_io(get_all_memory());
  ASSERT_EQ(all_empty.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all_empty[i].first, kAllMemoryCategories[i]);
    // The first three categories hold text and the last two hold items. std::get throws if the
    // variant holds the other alternative, so the type is checked along with the content.
    if (i < 3) {
      EXPECT_EQ(std::get<std::string>(all_empty[i].second), "");
    } else {
      EXPECT_TRUE(std::get<std::vector<MemoryItem>>(all_empty[i].second).empty());
    }
  }
  // The scan's own row is not the computer category's text.
  run_io(client()->memory_upsert("computer_profile", "# System", "computer"));
  EXPECT_EQ(run_io(s.get_unique_memory("computer")), "");
  // An optional holding empty text, not an empty optional: the cloud answered and there is no such
  // row.
  EXPECT_EQ(run_io(s.read_unique_memory("computer")), std::optional<std::string>(""));
  EXPECT_EQ(run_io(s.read_memory_items("projects"))->size(), 0u);
  ASSERT_TRUE(run_io(s.set_unique_memory("my_human", "- Lives in Lyon")).stored());
  // The second write replaces the text and does not append to it.
  ASSERT_TRUE(run_io(s.set_unique_memory("my_human", "- Lives in Paris")).stored());
  EXPECT_EQ(run_io(s.get_unique_memory("my_human")), "- Lives in Paris");
  const auto all = run_io(get_all_memory());
  EXPECT_EQ(std::get<std::string>(all[0].second), "- Lives in Paris");
  EXPECT_EQ(rows().at("my_human").second, "my_human");
}

TEST_F(MemoryStoreTest, CloudFailuresReadEmptyAndWritesFailWithTheError) {
  auto& s = memory_store();
  // Stored before the failure is scripted, so the empty read below can only come from the failing
  // request and not from a missing row.
  ASSERT_TRUE(run_io(s.set_unique_memory("soul", "kept")).stored());
  halvo::testing::LogCapture log;
  // The scripted 500 has to answer all six store calls below, the reads and the writes, so it must
  // not be used up by the first.
  fake().script({json::object{{"path", "/rest/v1/worker_memory"},
                              {"times", 0},
                              {"status", 500},
                              {"body", json::object{{"message", "disk full"}}}}});
  EXPECT_EQ(run_io(s.get_unique_memory("soul")), "");
  EXPECT_TRUE(run_io(s.list_memory_items("projects")).empty());
  // The same failure that get_unique_memory turned into "" shows here as no value, which is how a
  // cache can avoid storing a lost read as empty.
  EXPECT_FALSE(run_io(s.read_unique_memory("soul")).has_value());
  EXPECT_FALSE(run_io(s.read_memory_items("projects")).has_value());
  const auto w = run_io(s.add_memory_item("k", "v", "projects"));
  EXPECT_EQ(w.status, MemoryWriteStatus::Failed);
  // Searches for the cloud's message inside the error, leaving the wording around it open.
  EXPECT_NE(w.error.find("disk full"), std::string::npos) << w.error;
  EXPECT_EQ(run_io(s.set_unique_memory("soul", "lost")).status, MemoryWriteStatus::Failed);
  // get_unique_memory and read_unique_memory share this label, because the first is built on the
  // second.
  EXPECT_TRUE(log.contains("get_unique_memory(soul) failed: "));
  EXPECT_TRUE(log.contains("list_memory_items(projects) failed: "));
  EXPECT_TRUE(log.contains("add_memory_item(projects/k) failed: "));
  EXPECT_TRUE(log.contains("set_unique_memory(soul) failed: "));
}

// Two section edits of one category at once (an extraction beside a turn) both land.
TEST_F(MemoryStoreTest, ConcurrentSectionAppendsKeepBoth) {
  using namespace boost::asio::experimental::awaitable_operators;
  AgentContext ctx;
  // The lambda is called at once and the awaitable passed on. The temporary lambda lives until
  // run_io returns, so its captured reference to ctx stays valid for the coroutine.
  run_io([&]() -> boost::asio::awaitable<void> {
    // && runs both appends together and waits for both. Each reads the whole text and writes it
    // back, so if both read the empty text before either wrote, the later write would drop the
    // other's section.
    co_await (ctx.append_to_memory("my_human", "Work", "- Engineer") &&
              ctx.append_to_memory("my_human", "Home", "- Lyon"));
  }());
  const auto text = run_io(memory_store().get_unique_memory("my_human"));
  // Each section is searched for separately, because either append may land first.
  EXPECT_NE(text.find("## Work\n\n- Engineer"), std::string::npos) << text;
  EXPECT_NE(text.find("## Home\n\n- Lyon"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexo
