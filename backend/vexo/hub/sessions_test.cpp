/*
 * Checks how sessions are created, resumed, named after a profile and cleaned up, and in which
 * order the table iterates. The fixture's tests run on a fake clock, so times can be compared
 * exactly, and a hook records the session:new payloads for emitted() to return. The session table
 * and the hook registry are process-wide, so the fixture clears both before and after each test.
 */
#include "vexo/hub/sessions.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "vexo/agent/hooks.h"
#include "vexo/agent/test_support.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using test_support::FakeWallClock;
using test_support::LogCapture;
using ::testing::ElementsAre;

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::install_test_settings(dir_.path() / "data");
    sessions().clear();
    get_hook_registry().clear();
    get_hook_registry().register_hook(HookEvent::SESSION_NEW, "record",
                                      [this](const HookPayload& p) -> net::awaitable<void> {
                                        new_sessions_.push_back(boost::json::serialize(p.data));
                                        co_return;
                                      });
  }
  void TearDown() override {
    sessions().clear();
    get_hook_registry().clear();
  }
  // The session:new payloads emitted so far (they run in the background, on the loop).
  std::vector<std::string> emitted() {
    // get_or_create_session leaves the emission to the background, so the loop has to run before
    // the payload is in the list. The list accumulates until a test clears it.
    test_support::run_io_for(2ms);
    return new_sessions_;
  }

  test_support::TempDir dir_;
  FakeWallClock clock_;
  std::vector<std::string> new_sessions_;
};

TEST_F(SessionsTest, WithoutAnIdEachCallCreatesANewSession) {
  const auto [a, ctx_a] = get_or_create_session();
  const auto [b, ctx_b] = get_or_create_session();
  // The 4 that opens the third group is the UUID version, and the 8, 9, a or b at the start of the
  // fourth is the variant.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, uuid4)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_EQ(ctx_a->sequence_id, a);
  EXPECT_EQ(ctx_a->agent_name, "Zarel");
  EXPECT_FALSE(ctx_a->profile);
  EXPECT_EQ(ctx_a->last_active, clock_.now());
  EXPECT_TRUE(ctx_a->messages.empty());
  EXPECT_FALSE(ctx_a->is_paused);
  EXPECT_FALSE(ctx_a->current_time.empty());
  EXPECT_THAT(emitted(),
              ElementsAre(R"({"sequence_id":")" + a + R"(","agent_id":null,"agent_name":"Zarel"})",
                          R"({"sequence_id":")" + b + R"(","agent_id":null,"agent_name":"Zarel"})"));
}

TEST_F(SessionsTest, AKnownIdResumesItsContextWithoutANewSessionEvent) {
  const auto [id, ctx] = get_or_create_session();
  // Lets the first session's event arrive before the list is cleared; otherwise it would turn up
  // later and fail the check for no events.
  emitted();
  new_sessions_.clear();
  clock_.advance(2h);
  const auto [again, same] = get_or_create_session(id);
  EXPECT_EQ(again, id);
  EXPECT_EQ(same, ctx);
  EXPECT_EQ(same->last_active, clock_.now());
  EXPECT_TRUE(emitted().empty());
}

TEST_F(SessionsTest, AnUnknownIdGivesANewId) {
  const auto [id, ctx] = get_or_create_session(std::string("not-in-the-table"));
  EXPECT_NE(id, "not-in-the-table");
  EXPECT_TRUE(sessions().contains(id));
  EXPECT_FALSE(sessions().contains("not-in-the-table"));
  EXPECT_EQ(emitted().size(), 1u);
}

TEST_F(SessionsTest, AnAgentIdNamesTheSessionAfterItsProfile) {
  test_support::write_file(agent_profiles_dir() / "writer.json", R"({"agent_id": "writer", "name": "Plume"})");
  const auto [id, ctx] = get_or_create_session(std::nullopt, std::string("writer"));
  EXPECT_EQ(ctx->agent_name, "Plume");
  ASSERT_TRUE(ctx->profile);
  EXPECT_EQ(ctx->profile->id, "writer");

  // Well formed but without a profile file: the session keeps the default name, yet the payload
  // still reports the id asked for.
  const auto [id2, ctx2] = get_or_create_session(std::nullopt, std::string("nobody"));
  EXPECT_EQ(ctx2->agent_name, "Zarel");
  EXPECT_FALSE(ctx2->profile);
  EXPECT_THAT(emitted(),
              ElementsAre(R"({"sequence_id":")" + id + R"(","agent_id":"writer","agent_name":"Plume"})",
                          R"({"sequence_id":")" + id2 + R"(","agent_id":"nobody","agent_name":"Zarel"})"));

  EXPECT_THROW(get_or_create_session(std::nullopt, std::string("Bad Id")), InvalidAgentId);
  // The malformed id throws before the table is touched, so just the two earlier sessions are
  // there.
  EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(SessionsTest, CleanupDropsSessionsNotResumedFor24Hours) {
  const auto start = clock_.now();
  const auto [old_used, used_ctx] = get_or_create_session();    // created at start, used by the agent
  const auto [old_resumed, r] = get_or_create_session();        // created at start, resumed later
  clock_.set(start + 2h);
  const auto [young, y] = get_or_create_session();              // 23 h old at the check
  clock_.set(start + 24h);
  get_or_create_session(old_resumed);
  used_ctx->messages.push_back(boost::json::object{{"role", "user"}});  // use is not a resume
  // The cutoff is now start + 1h: old_used (start) falls before it, while young (start + 2h) and
  // old_resumed (start + 24h) do not.
  clock_.set(start + 25h);

  LogCapture logs;
  EXPECT_EQ(cleanup_stale_sessions(), 1);
  EXPECT_FALSE(sessions().contains(old_used));
  EXPECT_TRUE(sessions().contains(old_resumed));
  EXPECT_TRUE(sessions().contains(young));
  EXPECT_TRUE(logs.contains("info: Cleaned up 1 stale sessions (>24h)"));

  // Without this the line logged by the first cleanup would still be there and fail the check for
  // no lines.
  logs.clear();
  EXPECT_EQ(cleanup_stale_sessions(), 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(SessionTable, KeepsInsertionOrder) {
  SessionTable t;
  for (const char* id : {"c", "a", "b"}) t.put(id, std::make_shared<AgentContext>());
  // The order is c, a, b both before and after this; erasing c leaves a, b, and putting it back
  // appends it, which gives a, b, c.
  t.put("a", std::make_shared<AgentContext>());  // replaced in place
  EXPECT_TRUE(t.erase("c"));
  EXPECT_FALSE(t.erase("c"));
  t.put("c", std::make_shared<AgentContext>());
  std::vector<std::string> order;
  for (const auto& [id, ctx] : t) order.push_back(id);
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));
}

}  // namespace
}  // namespace vexo
