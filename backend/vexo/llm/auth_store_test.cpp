// The nine stored rows on a real SQLite file.
#include "vexo/llm/auth_store.h"

#include <gmock/gmock.h>

#include "testing/stub_cloud.h"
#include "vexo/llm/test_support.h"

namespace vexo::llm {
namespace {

using namespace test_support;
using ::testing::HasSubstr;

// Returns the whole table, not just the token rows, so a test can also notice rows that should be
// gone or should have survived.
std::map<std::string, std::string> rows(database::Engine& engine) {
  std::map<std::string, std::string> out;
  auto session = engine.session();
  auto stmt = session.prepare("SELECT key, value FROM appsetting");
  while (stmt.step()) out[stmt.column_text(0)] = stmt.column_text(1);
  return out;
}

// Writes a row without going through the client, which lets a test plant unreadable values or
// settings unrelated to the account. An existing row with the key is replaced.
void put_row(database::Engine& engine, const std::string& key, const std::string& value) {
  auto session = engine.session();
  auto stmt = session.prepare(
      "INSERT INTO appsetting (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  stmt.bind(1, key).bind(2, value);
  stmt.run();
  session.commit();
}

TEST(ExpiryText, WrittenWithAFractionAndReadBack) {
  const std::pair<double, const char*> written[] = {
      {0, "0.0"}, {1700000000, "1700000000.0"}, {1700000000.25, "1700000000.25"}};
  for (const auto& [value, text] : written) {
    EXPECT_EQ(expiry_text(value), text);
    EXPECT_EQ(parse_expiry_text(text), value);
  }
  // Partly numeric, non-finite and empty texts read as 0. The exponent form "1e3" is accepted
  // although expiry_text, which uses fixed notation, does not write it.
  const std::pair<const char*, double> read[] = {
      {"abc", 0},  {"", 0},       {"12.5x", 0}, {"nan", 0},    {"inf", 0},
      {"-inf", 0}, {"1e3", 1000}, {" 7 ", 7},   {"+3.5", 3.5}, {"42", 42},
  };
  for (const auto& [text, value] : read) EXPECT_EQ(parse_expiry_text(text), value) << text;
}

class TokenRows : public AuthTest {};

TEST_F(TokenRows, RoundTripThroughTheDatabaseFile) {
  // The values follow the field order of StoredTokens. One expiry has a fraction and the other is
  // whole, so both text forms are covered: kT0 is 1700000000, and adding 3540.5 gives
  // "1700003540.5" below.
  const StoredTokens t{"acct",   "acct-refresh", kT0 + 3540.5,
                       "user-1", "tester",       "tester@example.test",
                       "jwt",    "jwt-refresh",  kT0 + 3600};
  write_token_rows(*engine_, t);
  // A fresh engine on the same file, as after a restart.
  database::Engine reopened(engine_->data_dir());
  EXPECT_EQ(read_token_rows(reopened), t);
  const auto stored = rows(reopened);
  EXPECT_EQ(stored.at("halvo_token_expires_at"), "1700003540.5");
  EXPECT_EQ(stored.at("halvo_supabase_expires_at"), "1700003600.0");
  EXPECT_EQ(stored.at("halvo_access_token"), "acct");  // plain text, not JSON
  for (auto key : kTokenRowKeys) EXPECT_TRUE(stored.contains(std::string(key))) << key;
}

TEST_F(TokenRows, ClientRestoresWhatItStored) {
  auto first = make_client();
  sign_in(*first, jwt(3600));
  // The second client starts without the first one's memory, so matching snapshots show that the
  // stored rows carry the complete state.
  auto second = make_client();
  second->load_tokens_from_db();
  EXPECT_EQ(second->snapshot(), first->snapshot());
  EXPECT_TRUE(second->is_authenticated());
  EXPECT_EQ(second->user_id(), "user-1");
}

TEST_F(TokenRows, MissingRowsAndUnreadableExpiriesLoadAsEmptyAndZero) {
  put_row(*engine_, "halvo_access_token", "acct");
  put_row(*engine_, "halvo_supabase_access_token", jwt(10));  // nearly expired by its claim
  // This text fails to parse and the row for the other expiry does not exist; both routes have to
  // end in 0.
  put_row(*engine_, "halvo_supabase_expires_at", "not-a-number");
  auto c = make_client();
  c->load_tokens_from_db();
  EXPECT_EQ(c->supabase_expires_at(), 0);
  EXPECT_EQ(c->token_expires_at(), 0);
  EXPECT_EQ(c->user_id(), "");
  // Without a known expiry the JWT is used as it is, with no request.
  EXPECT_EQ(run_io(c->ensure_supabase_token()), c->supabase_token());
  EXPECT_TRUE(cloud_.seen().empty());
}

TEST_F(TokenRows, ClearingSupabaseTokensKeepsTheAccount) {
  auto c = make_client();
  sign_in(*c, jwt(3600));
  // An unrelated row, present before the clearing, shows that the deletion goes by key and does
  // not empty the table.
  put_row(*engine_, "active_org_id", "\"org-1\"");
  c->clear_supabase_tokens();
  EXPECT_TRUE(c->is_authenticated());
  EXPECT_EQ(c->supabase_token(), "");
  auto stored = rows(*engine_);
  for (auto key : kSupabaseTokenRowKeys) EXPECT_FALSE(stored.contains(std::string(key))) << key;
  EXPECT_EQ(stored.at("halvo_access_token"), "acct-0");
  // Nine token rows less the three Supabase rows leave six, and active_org_id makes seven.
  EXPECT_EQ(stored.size(), 7u);
}

TEST_F(TokenRows, SignOutDeletesTheNineRowsOnly) {
  auto c = make_client();
  sign_in(*c, jwt(3600));
  put_row(*engine_, "active_org_id", "\"org-1\"");
  put_row(*engine_, "theme", "\"dark\"");
  int forgotten = 0;
  {
    StubCloud cloud;
    // Counts how often signing out asks the cloud to drop its own account state; the test expects
    // exactly one call.
    cloud.script.forget_signed_in_state = [&] { ++forgotten; };
    c->clear_tokens();
  }
  EXPECT_EQ(forgotten, 1);
  EXPECT_FALSE(c->is_authenticated());
  EXPECT_EQ(c->snapshot(), StoredTokens{});
  // Comparing the complete table catches both a token row left behind and an unrelated row deleted
  // by mistake.
  EXPECT_EQ(rows(*engine_), (std::map<std::string, std::string>{{"active_org_id", "\"org-1\""},
                                                                {"theme", "\"dark\""}}));
  auto restarted = make_client();
  restarted->load_tokens_from_db();
  EXPECT_FALSE(restarted->is_authenticated());
}

TEST_F(TokenRows, StorageFailureIsLoggedAndTokensStayInMemory) {
  {
    // With the table gone, later reads and writes of appsetting fail. The drop is committed and
    // its session closed before the client is created.
    auto session = engine_->session();
    session.prepare("DROP TABLE appsetting").run();
    session.commit();
  }
  // The capture has to exist before sign_in, because the failed save is logged during that call.
  LogCapture log;
  auto c = make_client();
  sign_in(*c, jwt(3600));
  EXPECT_THAT(log.text(), HasSubstr("Failed to save Halvo tokens to DB: "));
  EXPECT_TRUE(c->is_authenticated());
  EXPECT_EQ(c->user_id(), "user-1");
  // Saving reports a failure in the log only, whereas loading passes the error on to its caller.
  EXPECT_THROW(c->load_tokens_from_db(), database::SqliteError);
}

}  // namespace
}  // namespace vexo::llm
