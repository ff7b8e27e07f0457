// The cloud-database client's core against the fake cloud: headers, the 401 recovery and its
// persistent-401 handling, local-database mode, and filter values that cannot add conditions.
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "vexo/llm/auth_store.h"
#include "testing/fake_cloud_driver.h"
#include "vexo/llm/cloud_db_client.h"

namespace vexo::llm {
namespace {

using namespace fake_cloud;

// Adds nothing to CloudTest beyond a suite name of its own. The tests prepare the fake cloud, run
// client coroutines through run(), and judge the client mostly by the requests the fake logged, so
// a change in the number of requests fails them even when the returned rows stay the same.
class CloudCoreTest : public CloudTest {};

TEST_F(CloudCoreTest, RequestsCarryTheKeyTheJwtAndPrefer) {
  sign_in();
  // Read before the requests, so the headers are compared with the token the client started from.
  const std::string jwt = get_halvo_auth_client().supabase_token();
  auto c = client();
  EXPECT_TRUE(c->is_available());
  run(c->_sb_get("/rest/v1/worker_tasks", {{"select", "id"}}));
  run(c->_sb_upsert("/rest/v1/accounts_settings",
                    json::object{{"user_id", kUser}, {"memory", json::object{}}}, "user_id"));
  const auto log = rest_log();
  expect_requests(log, {{"GET", "/rest/v1/worker_tasks", {{"select", "id"}}},
                        {"POST",
                         "/rest/v1/accounts_settings",
                         {{"on_conflict", "user_id"}},
                         "return=representation,resolution=merge-duplicates"}});
  for (const auto& e : log) {
    EXPECT_EQ(header_of(e, "apikey"), fake().anon_key());
    EXPECT_EQ(header_of(e, "authorization"), "Bearer " + jwt);
    EXPECT_EQ(header_of(e, "content-type"), "application/json");
  }
  // An error status fails the call with that status.
  try {
    run(c->_sb_get("/rest/v1/no_such_table"));
    // FAIL() returns from the test body, so a call that does not throw never reaches the checks in
    // the handler.
    FAIL() << "no error";
  } catch (const CloudRequestError& e) {
    EXPECT_EQ(e.status(), 404);
    // Error texts end up in logs and messages, so the bearer token must not be part of them.
    EXPECT_EQ(std::string(e.what()).find(jwt), std::string::npos);
  }
}

TEST_F(CloudCoreTest, SignedOutWithARemoteDatabaseIsNotAvailable) {
  EXPECT_FALSE(client()->is_available());
  // The first check fails for want of a session. This half signs in but overrides the URL setting,
  // which shows that a session alone is not enough.
  configure(false, {{"HALVO_SUPABASE_URL", ""}});
  sign_in();
  EXPECT_FALSE(client()->is_available());
}

TEST_F(CloudCoreTest, OneRefreshAndOneRetryRecoverA401) {
  sign_in();
  const std::string before = get_halvo_auth_client().supabase_token();
  // Without "times" the scripted 401 is used up by the first GET, so the retry reaches the table
  // and returns rows.
  fake().script({json::object{{"method", "GET"},
                              {"path", "/rest/v1/worker_tasks"},
                              {"status", 401},
                              {"body", json::object{{"message", "JWT expired"}}}}});
  const auto rows = run(client()->_sb_get("/rest/v1/worker_tasks"));
  EXPECT_TRUE(rows.is_array());
  const auto gets = rest_log("GET", "/rest/v1/worker_tasks");
  // A fatal assertion, because gets[0] and gets[1] are indexed below.
  ASSERT_EQ(gets.size(), 2u);
  // The retry carries the JWT that the refresh brought.
  EXPECT_EQ(header_of(gets[0], "authorization"), "Bearer " + before);
  EXPECT_EQ(header_of(gets[1], "authorization"),
            "Bearer " + get_halvo_auth_client().supabase_token());
  // The direct JWT refresh is sufficient here, so the account service must not be asked at all.
  EXPECT_EQ(fake().log({{"path", "/auth/v1/token"}}).size(), 1u);
  EXPECT_EQ(fake().log({{"path", "/api/oauth/refresh-vexo"}}).size(), 0u);
}

// The expected path is GET, JWT refresh, second GET, then dropping the database tokens and a
// forced refresh at the account service. The call ends with 401 in both cases: a JWT won at the
// end serves later calls, not this one.
TEST_F(CloudCoreTest, APersistent401ClearsTheDatabaseTokensAndForcesOneRefresh) {
  struct Case {
    const char* name;
    bool account_refresh_works;
  };
  for (const Case c : {Case{"the account service brings a new JWT", true},
                       Case{"the account service refuses too", false}}) {
    SCOPED_TRACE(c.name);
    // Both cases run in one test body, so the scripts and the request log of the first case must
    // go before the second one counts requests.
    fake().reset();
    configure(false);
    // Keeps the pauses between the three failing account refreshes short.
    get_halvo_auth_client().refresh_retry_delay = std::chrono::milliseconds(1);
    sign_in();
    seed_personal_account(fake());
    auto cl = client();
    // Fills the organisation cache. Without this step the later check that the cache is empty
    // would prove nothing.
    ASSERT_TRUE(run(cl->get_org_id()).has_value());
    const std::string before = get_halvo_auth_client().supabase_token();
    // With "times" 0 the reply keeps being served, so the GET after the refresh fails like the
    // first one.
    fake().script({json::object{{"path", "/rest/v1/worker_tasks"},
                                {"times", 0},
                                {"status", 401},
                                {"body", json::object{{"message", "JWT invalid"}}}}});
    if (!c.account_refresh_works) {
      fake().script({json::object{{"path", "/api/oauth/refresh-vexo"},
                                  {"times", 0},
                                  {"status", 500},
                                  {"body", json::object{{"error", "down"}}}}});
    }
    halvo::testing::LogCapture logs;
    try {
      run(cl->_sb_get("/rest/v1/worker_tasks"));
      FAIL() << "no error";
    } catch (const CloudRequestError& e) {
      EXPECT_EQ(e.status(), 401);
    }
    EXPECT_NE(logs.text().find("Supabase JWT invalid after refresh attempt"), std::string::npos);
    // Two attempts on the remote database (no anon retry), one direct JWT refresh.
    EXPECT_EQ(rest_log("GET", "/rest/v1/worker_tasks").size(), 2u);
    EXPECT_EQ(fake().log({{"path", "/auth/v1/token"}}).size(), 1u);
    EXPECT_FALSE(cl->cached_org_id().has_value());
    // One forced refresh (up to three attempts when the account service keeps failing).
    const auto account_refreshes = fake().log({{"path", "/api/oauth/refresh-vexo"}}).size();
    const std::string now = get_halvo_auth_client().supabase_token();
    // Read from the database, so the test covers the persisted tokens as well as those the auth
    // client holds in memory.
    const auto stored = read_token_rows(database::engine());
    if (c.account_refresh_works) {
      EXPECT_EQ(account_refreshes, 1u);
      EXPECT_FALSE(now.empty());
      EXPECT_NE(now, before);
      EXPECT_EQ(stored.supabase_access_token, now);
    } else {
      EXPECT_EQ(account_refreshes, 3u);
      EXPECT_EQ(now, "");
      EXPECT_EQ(stored.supabase_access_token, "");
      EXPECT_EQ(stored.supabase_refresh_token, "");
      // Only the database tokens are dropped. The account session stays, so the user is still
      // signed in.
      EXPECT_TRUE(get_halvo_auth_client().is_authenticated());
    }
    EXPECT_EQ(logs.text().find(before), std::string::npos);
  }
}

TEST_F(CloudCoreTest, ALocalDatabaseIsRetriedWithTheAnonKey) {
  configure(true);
  fake().admin("POST", "rest/config", json::object{{"anon_all", true}});
  sign_in();
  // Two 401 replies cover the first attempt and the one after the refresh. The third request is
  // the first to get through, and it must carry the anon key.
  fake().script({json::object{{"path", "/rest/v1/worker_tasks"},
                              {"times", 2},
                              {"status", 401},
                              {"body", json::object{{"message", "JWT invalid"}}}}});
  EXPECT_TRUE(run(client()->_sb_get("/rest/v1/worker_tasks")).is_array());
  const auto gets = rest_log("GET", "/rest/v1/worker_tasks");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(header_of(gets[2], "authorization"), "Bearer " + fake().anon_key());
  EXPECT_EQ(header_of(gets[2], "prefer"), "return=representation");
  // Unlike the persistent 401 on a remote database, falling back to the anon key leaves a JWT in
  // place.
  EXPECT_FALSE(get_halvo_auth_client().supabase_token().empty());
}

TEST_F(CloudCoreTest, LocalDatabaseWithoutSignIn) {
  configure(true);
  fake().admin("POST", "rest/config", json::object{{"anon_all", true}});
  auto c = client();
  EXPECT_TRUE(c->is_available());
  // No rows at all: no organisation, nothing cached.
  EXPECT_EQ(run(c->get_org_id()), std::nullopt);
  EXPECT_FALSE(c->cached_org_id().has_value());

  const std::string org = "44444444-4444-4444-8444-444444444444";
  const std::string user = "55555555-5555-4555-8555-555555555555";
  // Row c2 has the same id as organisation and user, while c1 has two different ones. The lookups
  // below must settle on the ids of c1.
  fake().insert("app_chat",
                json::array{json::object{{"id", "c1"}, {"org_uuid", org}, {"user_id", user}},
                            json::object{{"id", "c2"}, {"org_uuid", kUser}, {"user_id", kUser}}});
  // The local ids are kept outside the client, so they are reset before the new rows are looked
  // up.
  forget_local_ids();
  EXPECT_EQ(run(c->get_org_id()), std::optional<std::string>(org));
  EXPECT_EQ(run(c->request_user_id()), user);
  for (const auto& e : rest_log()) {
    EXPECT_EQ(header_of(e, "authorization"), "Bearer " + fake().anon_key());
  }
  // Sign-out forgets the local ids with the client.
  get_halvo_auth_client().clear_tokens();
  EXPECT_NE(client(), c);
  EXPECT_FALSE(local_ids().org_id.has_value());
}

TEST_F(CloudCoreTest, SearchTextCannotAddConditions) {
  sign_in();
  // Comma, dot, parentheses, quotes and backslash are the characters that matter in a PostgREST
  // filter, and this stored name has them all.
  const std::string tricky = R"(Smith, J. (CEO) "Big" \ Co)";
  fake().insert(
      "app_mail_contact",
      json::array{json::object{{"user_id", kUser}, {"name", tricky}, {"email", "s@x.test"}},
                  json::object{{"user_id", kUser}, {"name", "Other"}, {"email", "o@x.test"}}});
  auto c = client();
  struct Case {
    std::string search;
    std::size_t rows;
  };
  // The first text is a true part of the tricky name, so it finds one row. The second and third
  // try to close the value and append a match on any email; as a condition that could return both
  // contacts, so zero rows shows that they stayed text. The last one ends in a stray parenthesis
  // and occurs in no contact.
  const Case cases[] = {
      {R"(h, J. (CEO) "Big")", 1},
      {"x),email.ilike.*", 0},
      {R"(x",email.ilike."*)", 0},
      {"o.test)", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.search);
    EXPECT_EQ(run(c->contacts_list("org", 20, 0, k.search)).size(), k.rows);
    ContactCriteria criteria;
    criteria.name = k.search;
    EXPECT_EQ(run(c->contacts_search("org", criteria)).size(), k.rows);
  }
  // A value after its operator stays one value too.
  EXPECT_EQ(
      run(c->_sb_get("/rest/v1/app_mail_contact", {{"select", "id"}, {"name", "eq." + tricky}}))
          .as_array()
          .size(),
      1u);
}

}  // namespace
}  // namespace vexo::llm
