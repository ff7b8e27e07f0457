// The account client against a scripted cloud, with a real SQLite file and a clock moved by hand.
#include "vexo/llm/auth_client.h"

#include <gmock/gmock.h>

#include "vexo/llm/auth_texts.h"
#include "vexo/llm/jwt_claims.h"
#include "vexo/llm/test_support.h"

namespace vexo::llm {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

// The items of a URL's query, in order, still encoded.
std::vector<std::pair<std::string, std::string>> query_items(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> items;
  // With no '?' in the URL, find gives npos and npos + 1 wraps to 0, so the whole string would be
  // read as the query.
  std::string_view rest = std::string_view(url).substr(url.find('?') + 1);
  while (!rest.empty()) {
    const auto item = rest.substr(0, rest.find('&'));
    const auto eq = item.find('=');
    // An item without '=' has eq at npos: the first substr then takes the whole item as the name,
    // and the value is empty.
    items.emplace_back(std::string(item.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1)));
    // Drops the item and the '&' behind it. The last item has no '&', so min keeps remove_prefix
    // inside the view, where going past the end would be undefined: for "a=1&b=2" it removes 4
    // characters, then min(3, 4) = 3.
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
  }
  return items;
}

// Checks the length and the unpadded base64url alphabet; '=' is not in the set, so a padded value
// fails. The tests ask for 43 characters, which is what 32 bytes give: 256 bits at 6 bits a
// character, rounded up.
bool is_base64url(const std::string& s, std::size_t size) {
  return s.size() == size &&
         s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string::npos;
}

// The fixture behind the tests below. The base AuthTest is constructed before client_ is
// initialised, so make_client() can rely on it. Tests that need a second, unused client call
// make_client() again; such clients talk to the same cloud_, so its request counts run across
// them.
class AuthClient : public AuthTest {
 protected:
  std::unique_ptr<HalvoAuthClient> client_ = make_client();

  // Starts a sign-in; returns its state and challenge.
  std::pair<std::string, std::string> start() {
    // Each call begins a new sign-in and so invalidates the state that an earlier call returned.
    // Items 4 and 5 are the state and the challenge, an order that
    // AuthorizeUrlCarriesTheQueryInItsOrder pins down.
    const auto items = query_items(client_->get_authorize_url());
    EXPECT_EQ(items.size(), 7u);
    // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used in one that returns a
    // value, so this return keeps the indexing below in range.
    if (items.size() != 7u) return {};
    return {items[4].second, items[5].second};
  }

  // Must run before exchange_code, which gets this reply with status 200 from the token path.
  void answer_exchange(json::object reply) { cloud_.on(kTokenPath, 200, std::move(reply)); }
};

// ---- Starting a sign-in ----

TEST_F(AuthClient, AuthorizeUrlCarriesTheQueryInItsOrder) {
  const std::string url = client_->get_authorize_url();
  EXPECT_EQ(url.substr(0, url.find('?') + 1), "https://cloud.test/oauth-vexo?");
  const auto items = query_items(url);
  ASSERT_EQ(items.size(), 7u) << url;
  // The expected values are in their encoded form because query_items does not decode: ':' and '/'
  // appear as %3A and %2F, and the spaces between scopes as '+'.
  const std::pair<std::string, std::string> fixed[] = {
      {"client_id", "halvo-phone-desktop"},
      {"response_type", "code"},
      {"redirect_uri", "http%3A%2F%2F127.0.0.1%3A18741%2Fapi%2Fhalvo%2Fcallback"},
      {"scope", "profile+credits+organizations+offline_access"},
  };
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(items[i], fixed[i]);
  EXPECT_EQ(items[4].first, "state");
  EXPECT_TRUE(is_base64url(items[4].second, 43)) << items[4].second;
  EXPECT_EQ(items[5].first, "code_challenge");
  EXPECT_TRUE(is_base64url(items[5].second, 43)) << items[5].second;
  EXPECT_EQ(items[6], (std::pair<std::string, std::string>{"code_challenge_method", "S256"}));
}

TEST_F(AuthClient, RedirectAddressFollowsThePublicUrlFirst) {
  EXPECT_EQ(client_->redirect_uri(), "http://127.0.0.1:18741/api/halvo/callback");
  // The client already exists at this point, so the setting has to be read on each call and not
  // once at construction. The trailing slash must not lead to a double slash before "api".
  config::settings().BACKEND_PUBLIC_URL = "https://public.example/";
  EXPECT_EQ(client_->redirect_uri(), "https://public.example/api/halvo/callback");
}

TEST_F(AuthClient, ExchangeSendsThePendingVerifierWhoseS256IsTheChallenge) {
  const auto [state, challenge] = start();
  answer_exchange({{"oauth_access_token", "acct-1"}, {"supabase_access_token", jwt(3600)}});
  run_io(client_->exchange_code("the-code", state));
  ASSERT_EQ(cloud_.count(kTokenPath), 1);
  const auto body = ScriptedCloud::body_of(cloud_.seen().back());
  EXPECT_EQ(body.at("grant_type"), "authorization_code");
  EXPECT_EQ(body.at("code"), "the-code");
  EXPECT_EQ(body.at("client_id"), "halvo-phone-desktop");
  EXPECT_EQ(body.at("redirect_uri"), json::value(client_->redirect_uri()));
  // The verifier has no accessor, so the test takes it from the request body and hashes it.
  // Equality with the challenge from the URL proves that both came from the same pending sign-in;
  // the account service makes the same comparison under PKCE.
  EXPECT_EQ(s256_challenge(std::string(body.at("code_verifier").as_string())), challenge);
  EXPECT_EQ(cloud_.seen().back().timeout, kAccountRequestTimeout);
}

TEST_F(AuthClient, CodeWithoutTheMatchingStateIsRefusedWithoutARequest) {
  // The last state has the length of a real one, 43 characters, so only its content can give it
  // away. The empty state is tried against a pending sign-in, to show that an empty string does
  // not pass as a match.
  const struct {
    const char* name;
    bool started;
    std::string state;
  } cases[] = {
      {"no sign-in started", false, "some-state"},
      {"empty state", true, ""},
      {"other state", true, std::string(43, 'x')},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that a sign-in started in one case is not pending in the
    // next.
    auto client = make_client();
    if (c.started) client->get_authorize_url();
    try {
      run_io(client->exchange_code("code", c.state));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), texts::kStateMismatch) << c.name;
    }
    EXPECT_FALSE(client->state_matches(c.state)) << c.name;
  }
  // The clients of all three cases share cloud_, so one check after the loop shows that the state
  // is compared before anything is sent.
  EXPECT_TRUE(cloud_.seen().empty());
}

TEST_F(AuthClient, ALaterSignInReplacesTheEarlierStateAndASuccessEndsIt) {
  const auto first = start().first;
  const auto second = start().first;
  EXPECT_FALSE(client_->state_matches(first));
  EXPECT_TRUE(client_->state_matches(second));
  answer_exchange({{"access_token", "acct-1"}});
  run_io(client_->exchange_code("code", second));
  EXPECT_FALSE(client_->state_matches(second));
  // The state is good for one exchange. The replay throws before a request is made, which is why
  // the count below stays at 1.
  EXPECT_THROW(run_io(client_->exchange_code("code", second)), std::runtime_error);
  EXPECT_EQ(cloud_.count(kTokenPath), 1);
}

// ---- What the exchange stores ----

TEST_F(AuthClient, ExchangeReplyFieldsAndDefaults) {
  sign_in(*client_, jwt(3600));  // holds account refresh token "acct-refresh-0"
  const auto state = start().first;
  const std::string new_jwt = jwt(1800, "aal1", "new");
  answer_exchange({{"access_token", "acct-fallback"},  // taken: no oauth_access_token
                   {"user_id", "user-2"},
                   {"supabase_access_token", new_jwt},
                   {"supabase_refresh_token", "db-refresh-1"}});
  const auto reply = run_io(client_->exchange_code("code", state));
  EXPECT_EQ(reply.at("user_id"), "user-2");
  const auto t = client_->snapshot();
  EXPECT_EQ(t.access_token, "acct-fallback");
  EXPECT_EQ(t.refresh_token, "acct-refresh-0");    // the reply had none: the held one stays
  // The reply has no expires_in, so 3600 s is assumed and kAccountExpiryMargin comes off: the
  // token counts as expired at kT0 + 3540.
  EXPECT_EQ(t.token_expires_at, kT0 + 3600 - 60);  // default expires_in
  EXPECT_EQ(t.username, "");
  EXPECT_EQ(t.supabase_access_token, new_jwt);
  // The reply carries no lifetime for the JWT, so its expiry comes from the token itself, without
  // the 60 s margin that the account token gets.
  EXPECT_EQ(t.supabase_expires_at, kT0 + 1800);
  EXPECT_EQ(t.supabase_refresh_token, "db-refresh-1");
  // The test never calls save_tokens_to_db, so equal rows show that the exchange itself wrote the
  // new values to storage.
  EXPECT_EQ(read_token_rows(*engine_), t);
}

TEST_F(AuthClient, OauthAccessTokenWinsAndExpiresInCounts) {
  const auto state = start().first;
  answer_exchange({{"oauth_access_token", "acct-oauth"},
                   {"access_token", "acct-other"},
                   {"refresh_token", "acct-refresh-9"},
                   {"expires_in", 120}});
  run_io(client_->exchange_code("code", state));
  EXPECT_EQ(client_->snapshot().access_token, "acct-oauth");
  EXPECT_EQ(client_->snapshot().refresh_token, "acct-refresh-9");
  // 120 s from the reply less the 60 s margin leaves kT0 + 60.
  EXPECT_EQ(client_->token_expires_at(), kT0 + 60);
  EXPECT_EQ(client_->supabase_token(), "");
}

TEST_F(AuthClient, RefusedExchangeChangesNothingAndNamesOnlyTheStatus) {
  sign_in(*client_, jwt(3600));
  const auto before = client_->snapshot();
  const auto state = start().first;
  cloud_.on(kTokenPath, 400, json::object{{"error", "invalid_grant"}});
  try {
    run_io(client_->exchange_code("secret-code", state));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    // The whole text is compared, so a change that added the code or a token to the message would
    // fail here. Only the status and the service's short error code may appear.
    EXPECT_STREQ(e.what(), "Token exchange failed: HTTP 400 (invalid_grant)");
  }
  EXPECT_EQ(client_->snapshot(), before);
}

// ---- ensure_supabase_token ----

TEST_F(AuthClient, EnsureRefreshesOnlyBelow300SecondsLeft) {
  // One second on either side of kSupabaseMinLifetime. The clock stands still unless a test moves
  // it, so the life left at the check is exactly the one given here.
  const struct {
    double life;
    bool refreshes;
  } cases[] = {{301, false}, {299, true}};
  for (const auto& c : cases) {
    auto client = make_client();
    const std::string held = jwt(c.life);
    sign_in(*client, held);
    const std::string fresh = jwt(3600, "aal1", "fresh");
    // Scripted for both cases: a needless refresh at 301 s would then succeed and show up as a
    // wrong token and an extra request.
    cloud_.on(kJwtRefreshPath, 200,
              json::object{{"access_token", fresh}, {"refresh_token", "db-refresh-1"}});
    // cloud_ keeps its requests from one case to the next, so only the difference counts.
    const int before = static_cast<int>(cloud_.seen().size());
    const auto got = run_io(client->ensure_supabase_token());
    EXPECT_EQ(got, c.refreshes ? fresh : held) << c.life;
    EXPECT_EQ(static_cast<int>(cloud_.seen().size()) - before, c.refreshes ? 1 : 0) << c.life;
    if (c.refreshes) {
      const auto& req = cloud_.seen().back();
      EXPECT_EQ(req.headers.get("apikey"), "anon-key");
      EXPECT_EQ(ScriptedCloud::body_of(req).at("refresh_token"), "db-refresh-0");
      EXPECT_EQ(client->snapshot().supabase_refresh_token, "db-refresh-1");
      EXPECT_EQ(client->supabase_expires_at(), kT0 + 3600);
    }
  }
}

TEST_F(AuthClient, EnsureWithoutJwtGivesNothing) {
  sign_in(*client_, "");
  EXPECT_EQ(run_io(client_->ensure_supabase_token()), std::nullopt);
  EXPECT_TRUE(cloud_.seen().empty());
}

TEST_F(AuthClient, RoutineRefreshKeepsAal2ButTheFallbackTakesAal1) {
  // Routine: the account token is due, the JWT is not.
  const std::string aal2 = jwt(10'000, "aal2");
  sign_in(*client_, aal2);
  cloud_.on(kAccountRefreshPath, 200,
            json::object{{"access_token", "acct-1"},
                         {"supabase_access_token", jwt(3600, "aal1", "down")},
                         {"supabase_refresh_token", "db-refresh-down"}});
  // At this time the account token is inside the 600 s margin of refresh_all_tokens, while the JWT
  // still has 10000 - 3000 = 7000 s left and is not due.
  now_ = kT0 + 3000;
  EXPECT_EQ(run_io(client_->refresh_all_tokens()), (RefreshResults{true, true}));
  EXPECT_EQ(client_->snapshot().access_token, "acct-1");
  // The account reply is used only in part: its access token is taken, its "aal1" JWT is not,
  // since that would throw away a second factor already passed. The database refresh token must
  // stay with the JWT it belongs to, so the one in the reply is dropped too.
  EXPECT_EQ(client_->supabase_token(), aal2);
  EXPECT_EQ(client_->snapshot().supabase_refresh_token, "db-refresh-0");

  // Fallback: the JWT nearly expired and its refresh token refused.
  auto client = make_client();
  sign_in(*client, jwt(100, "aal2"));
  cloud_.on(kJwtRefreshPath, 400, json::object{{"error_code", "refresh_token_already_used"}});
  const std::string down = jwt(3600, "aal1", "down2");
  cloud_.on(kAccountRefreshPath, 200,
            json::object{{"access_token", "acct-2"}, {"supabase_access_token", down}});
  // With its own refresh refused, the "aal2" session cannot be prolonged, so the "aal1" JWT from
  // the account refresh is accepted here. Because a fallback worked, no cool-down starts.
  EXPECT_EQ(run_io(client->ensure_supabase_token()), down);
  EXPECT_EQ(client->refresh_cooldown_until(), 0);
  EXPECT_EQ(client->snapshot().supabase_refresh_token, "db-refresh-0");  // kept: none came
}

TEST_F(AuthClient, AfterEveryFallbackFailsACoolDownHoldsOffRequests) {
  // Five seconds of life put the JWT's expiry at kT0 + 5, inside the cool-down that ends at kT0 +
  // 10, so both outcomes of the cool-down can be tested below.
  sign_in(*client_, jwt(5));
  cloud_.on(kJwtRefreshPath, 400, json::object{{"error_code", "refresh_token_not_found"}});
  cloud_.on(kAccountRefreshPath, 401, json::object{{"error", "invalid_token"}});
  LogCapture log;
  // The call that fails returns nothing although the JWT has 5 s left; handing out the held JWT is
  // the behaviour of the calls during the cool-down.
  EXPECT_EQ(run_io(client_->ensure_supabase_token()), std::nullopt);
  EXPECT_EQ(cloud_.count(kJwtRefreshPath), 1);
  EXPECT_EQ(cloud_.count(kAccountRefreshPath), 1);
  EXPECT_EQ(client_->refresh_cooldown_until(), kT0 + 10);
  EXPECT_THAT(log.text(), HasSubstr(texts::kCoolingDown));
  EXPECT_THAT(log.text(), HasSubstr("OAuth refresh fallback failed: "));

  // At kT0 + 3 the held JWT is still valid and is returned; at kT0 + 6 it has expired and nothing
  // is. Neither call may send a request, so the total stays at the first call's two.
  const struct {
    double at;
    bool held_returned;
  } during[] = {{kT0 + 3, true}, {kT0 + 6, false}};
  for (const auto& d : during) {
    now_ = d.at;
    const auto got = run_io(client_->ensure_supabase_token());
    EXPECT_EQ(got.has_value(), d.held_returned) << d.at;
    EXPECT_EQ(cloud_.seen().size(), 2u) << d.at;
  }
  now_ = kT0 + 11;  // the cool-down is over: the refreshes are tried again
  EXPECT_EQ(run_io(client_->ensure_supabase_token()), std::nullopt);
  EXPECT_EQ(cloud_.count(kJwtRefreshPath), 2);
}

TEST_F(AuthClient, FallbackPicksUpARefreshTokenRotatedInStorage) {
  sign_in(*client_, jwt(100));
  const std::string fresh = jwt(3600, "aal1", "fresh");
  // Answers by the refresh token in the body: only the one that is in storage but not in the
  // client's memory is accepted, so success proves that the rows were read again.
  cloud_.on(kJwtRefreshPath, [&](const net::ClientRequest& r) {
    if (ScriptedCloud::body_of(r).at("refresh_token") == "db-refresh-rotated") {
      return reply(200, json::object{{"access_token", fresh}, {"refresh_token", "db-refresh-2"}});
    }
    return reply(400, json::object{{"error_code", "refresh_token_already_used"}});
  });
  cloud_.on(kAccountRefreshPath, 401, json::object{{"error", "invalid_token"}});
  auto rotated = client_->snapshot();
  rotated.supabase_refresh_token = "db-refresh-rotated";
  write_token_rows(*engine_, rotated);  // as another path would have left it

  EXPECT_EQ(run_io(client_->ensure_supabase_token()), fresh);
  // The first request carried the held "db-refresh-0" and was refused; the second carried the
  // token from storage.
  EXPECT_EQ(cloud_.count(kJwtRefreshPath), 2);
  EXPECT_EQ(client_->refresh_cooldown_until(), 0);
  EXPECT_EQ(read_token_rows(*engine_).supabase_refresh_token, "db-refresh-2");
}

// ---- refresh_all_tokens ----

TEST_F(AuthClient, RefreshAllDoesOnlyWhatIsDue) {
  auto signed_out = make_client();
  // Without tokens even a forced refresh has nothing to send, and both results are false. True
  // means that a valid token is held at the end, not that a refresh took place: the signed-in call
  // below reports true twice without a request.
  EXPECT_EQ(run_io(signed_out->refresh_all_tokens(true)), (RefreshResults{false, false}));
  sign_in(*client_, jwt(3600));
  EXPECT_EQ(run_io(client_->refresh_all_tokens()), (RefreshResults{true, true}));
  EXPECT_TRUE(cloud_.seen().empty());
}

TEST_F(AuthClient, ForcedRefreshSkipsTheJwtRefreshWhenTheAccountBroughtOne) {
  sign_in(*client_, jwt(3600));
  const std::string brought = jwt(3600, "aal1", "brought");
  cloud_.on(kAccountRefreshPath, 200,
            json::object{{"access_token", "acct-1"},
                         {"expires_in", 7200},
                         {"supabase_access_token", brought},
                         {"supabase_refresh_token", "db-refresh-1"}});
  // Force makes both tokens due, but the JWT that arrives with the account reply satisfies the
  // second half. The held JWT is "aal1" as well, so taking the new one is no downgrade.
  EXPECT_EQ(run_io(client_->refresh_all_tokens(true)), (RefreshResults{true, true}));
  EXPECT_EQ(cloud_.count(kAccountRefreshPath), 1);
  EXPECT_EQ(cloud_.count(kJwtRefreshPath), 0);
  const auto body = ScriptedCloud::body_of(cloud_.seen().back());
  // Compares the whole body: the account refresh identifies itself by the current access token and
  // the client id, and the refresh token is not sent.
  EXPECT_EQ(body, (json::object{{"access_token", "acct-0"}, {"client_id", "halvo-phone-desktop"}}));
  EXPECT_EQ(client_->supabase_token(), brought);
  EXPECT_EQ(client_->token_expires_at(), kT0 + 7200 - 60);
  EXPECT_EQ(read_token_rows(*engine_), client_->snapshot());
}

TEST_F(AuthClient, RefreshAllRetriesUpToThreeAttempts) {
  const struct {
    const char* name;
    int account_failures;  // answers 500 this many times, then succeeds
    RefreshResults results;
    int account_requests;
  } cases[] = {
      {"fails once, then succeeds", 1, {true, true}, 2},
      {"keeps failing", 99, {false, true}, 3},
  };
  for (const auto& c : cases) {
    // A cloud for each case starts the request counts at zero. The client is built by hand to use
    // this cloud, and is declared after it so that it is destroyed first.
    ScriptedCloud cloud;
    HalvoAuthClient client(cloud.transport(), [this]() -> database::Engine& { return *engine_; });
    // With the default first wait of 2 s, doubled once, three attempts would wait 2 + 4 = 6 s.
    client.refresh_retry_delay = std::chrono::milliseconds(1);
    sign_in(client, jwt(3600));
    int failures = c.account_failures;
    cloud.on(kAccountRefreshPath, [&](const net::ClientRequest&) {
      // With 1 failure the first request finds 1 and fails, the second finds 0 and succeeds, hence
      // 2 requests. 99 outlasts the three attempts.
      if (failures-- > 0) return reply(500, json::object{});
      return reply(200, json::object{{"access_token", "acct-1"}});
    });
    // The account reply brings no JWT, so the JWT is refreshed on its own path. It succeeds even
    // while the account refresh keeps failing, which gives {false, true}.
    cloud.on(kJwtRefreshPath, 200, json::object{{"access_token", jwt(3600, "aal1", "r")}});
    EXPECT_EQ(run_io(client.refresh_all_tokens(true)), c.results) << c.name;
    EXPECT_EQ(cloud.count(kAccountRefreshPath), c.account_requests) << c.name;
  }
}

TEST_F(AuthClient, EnsureTokenRefreshesAnExpiredAccountToken) {
  sign_in(*client_, jwt(3600));
  cloud_.on(kAccountRefreshPath, 200, json::object{{"access_token", "acct-1"}});
  EXPECT_EQ(run_io(client_->_ensure_token()), "acct-0");
  EXPECT_TRUE(cloud_.seen().empty());
  // 3540 is 3600 less the 60 s margin; from here the held token is replaced before it is handed
  // out.
  now_ = kT0 + 3540;
  EXPECT_EQ(run_io(client_->_ensure_token()), "acct-1");
  EXPECT_EQ(cloud_.count(kAccountRefreshPath), 1);
}

TEST_F(AuthClient, AccountRefreshReplyWithoutAccessTokenFailsAndKeepsTheToken) {
  sign_in(*client_, jwt(3600));
  now_ = kT0 + 3600;
  // A 200 status is not enough: without an access token the refresh counts as failed and throws,
  // and the held token is left as it was.
  cloud_.on(kAccountRefreshPath, 200, json::object{{"expires_in", 10}});
  EXPECT_THROW(run_io(client_->_ensure_token()), std::runtime_error);
  EXPECT_EQ(client_->snapshot().access_token, "acct-0");
}

// ---- Second factor ----

TEST_F(AuthClient, MfaFactorsAreTheVerifiedTotpOnes) {
  EXPECT_TRUE(run_io(client_->get_mfa_factors()).empty());  // no JWT: no request
  EXPECT_TRUE(cloud_.seen().empty());
  const std::string held = jwt(3600);
  sign_in(*client_, held);
  EXPECT_TRUE(client_->needs_mfa());
  // Each rejected factor fails on one property only: f2 has the right type but is unverified, f3
  // is verified but not TOTP.
  cloud_.on(kUserPath, 200,
            json::object{
                {"factors", json::array{
                                {{"id", "f1"},
                                 {"friendly_name", "Phone"},
                                 {"factor_type", "totp"},
                                 {"status", "verified"}},
                                {{"id", "f2"}, {"factor_type", "totp"}, {"status", "unverified"}},
                                {{"id", "f3"}, {"factor_type", "phone"}, {"status", "verified"}},
                            }}});
  const auto factors = run_io(client_->get_mfa_factors());
  ASSERT_EQ(factors.size(), 1u);
  EXPECT_EQ(factors[0].at("id"), "f1");
  EXPECT_EQ(cloud_.seen().back().headers.get("Authorization"), "Bearer " + held);
  EXPECT_EQ(cloud_.seen().back().timeout, kMfaRequestTimeout);
  cloud_.on(kUserPath, 401, json::object{{"msg", "JWT expired"}});
  // A refused request gives an empty list and no exception, so a caller cannot tell it from a user
  // without factors.
  EXPECT_TRUE(run_io(client_->get_mfa_factors()).empty());
}

TEST_F(AuthClient, VerifyMfaRaisesTheSession) {
  sign_in(*client_, jwt(3600));
  // Each '/' in the id is encoded as %2F. Left as it is, "a/../b" would add path segments and
  // could lead to a different endpoint.
  const std::string base = "/auth/v1/factors/a%2F..%2Fb";  // the id stays one path segment
  cloud_.on(base + "/challenge", 200, json::object{{"id", "ch-1"}});
  const std::string aal2 = jwt(3600, "aal2", "up");
  cloud_.on(base + "/verify", [&](const net::ClientRequest& r) {
    // Verification takes two requests: the challenge returns an id, which must come back here
    // together with the code. A body that differs in either value is refused.
    if (ScriptedCloud::body_of(r) != json::object{{"challenge_id", "ch-1"}, {"code", "123456"}}) {
      return reply(422, json::object{{"error_code", "mfa_verification_failed"},
                                     {"msg", "Invalid TOTP code entered"}});
    }
    return reply(200, json::object{{"access_token", aal2}, {"refresh_token", "db-refresh-up"}});
  });
  LogCapture log;
  EXPECT_FALSE(run_io(client_->verify_mfa("a/../b", "000000")));
  EXPECT_THAT(log.text(), HasSubstr("Invalid TOTP code entered"));
  // A refused code leaves the "aal1" session in place, so the user can try again.
  EXPECT_TRUE(client_->needs_mfa());

  EXPECT_TRUE(run_io(client_->verify_mfa("a/../b", "123456")));
  EXPECT_FALSE(client_->needs_mfa());
  EXPECT_EQ(client_->supabase_token(), aal2);
  EXPECT_EQ(read_token_rows(*engine_).supabase_refresh_token, "db-refresh-up");
  EXPECT_EQ(cloud_.seen().back().headers.get("Content-Type"), "application/json");

  // A challenge that fails is reported as false, like a wrong code, and does not throw.
  cloud_.on(base + "/challenge", 404, json::object{{"msg", "Factor not found"}});
  EXPECT_FALSE(run_io(client_->verify_mfa("a/../b", "123456")));
}

// ---- Secrets ----

TEST_F(AuthClient, NoTokenReachesTheLog) {
  // Starts before the first token exists, so the capture covers the exchange, the failed
  // refreshes, the forced refresh and the second factor.
  LogCapture log;
  const std::string first_jwt = jwt(100, "aal2", "first");
  const std::string second_jwt = jwt(3600, "aal1", "second");
  const auto state = start().first;
  answer_exchange({{"oauth_access_token", "acct-secret-1"},
                   {"refresh_token", "acct-refresh-secret"},
                   {"supabase_access_token", first_jwt},
                   {"supabase_refresh_token", "db-refresh-secret"}});
  run_io(client_->exchange_code("code-secret", state));
  cloud_.on(kJwtRefreshPath, 400, json::object{{"error_code", "refresh_token_already_used"}});
  cloud_.on(kAccountRefreshPath, 500, json::object{{"error", "server_error"}});
  run_io(client_->ensure_supabase_token());
  cloud_.on(kAccountRefreshPath, 200,
            json::object{{"access_token", "acct-secret-2"}, {"supabase_access_token", second_jwt}});
  // The failed ensure_supabase_token above started a cool-down until kT0 + 10; the clock moves
  // past it before the next refresh.
  now_ = kT0 + 20;
  run_io(client_->refresh_all_tokens(true));
  run_io(client_->verify_mfa("f1", "123456"));
  const std::string text = log.text();
  // Without this check the test would also pass if nothing had been logged at all.
  EXPECT_THAT(text, HasSubstr("Supabase JWT refresh failed"));  // something was logged
  for (const std::string& secret :
       {std::string("acct-secret-1"), std::string("acct-secret-2"),
        std::string("acct-refresh-secret"), std::string("db-refresh-secret"),
        std::string("code-secret"), first_jwt, second_jwt, state}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace vexo::llm
