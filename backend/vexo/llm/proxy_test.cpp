// The edge proxy and the Orbek gateway against the fake cloud: where requests go, which headers
// travel, the service-token cache, the speech credentials and the embeddings.
#include <gtest/gtest.h>

#include "testing/fake_cloud_driver.h"
#include "vexo/llm/proxy.h"

namespace vexo::llm {
namespace {

using namespace fake_cloud;

// Runs the proxy code on a steady clock the test moves by hand, so the age of a cached token is
// exact. net::clock() is shared by the process, so the fixture keeps the old clock and puts it
// back.
class ProxyTest : public CloudTest {
 protected:
  ProxyTest() : saved_clock_(net::clock()) {
    net::clock().now_steady = [this] { return std::chrono::steady_clock::time_point(now_); };
  }
  // The installed lambda holds this fixture's address, so leaving it in place would let later code
  // read a destroyed object.
  ~ProxyTest() override { net::clock() = saved_clock_; }

  json::array edge_log(const std::string& path) { return fake().log({{"path", path}}); }

  std::chrono::steady_clock::duration now_ = std::chrono::hours(1000);
  net::Clock saved_clock_;
};

TEST_F(ProxyTest, RequestsGoThroughTheProxyWithoutTheCallersCredentials) {
  sign_in();
  ASSERT_TRUE(is_proxy_active());
  ProxiedHttpClient http("twilio");
  EXPECT_TRUE(http.proxying());
  net::Headers headers;
  headers.set("Authorization", "Basic dXNlcjpwYXNz");
  headers.set("Cookie", "session=1");
  headers.set("xi-api-key", "user-key");
  headers.set("X-Custom", "kept");
  // A value the caller sets under the proxy's own header has to give way to the current database
  // JWT, which the check on the log confirms.
  headers.set("x-supabase-token", "from-the-caller");
  ProxiedHttpClient::Options options;
  options.body = "Body=hi";
  // The port 8443 and the fragment are there to be dropped: the address becomes the proxy's,
  // followed by /twilio/p/q?x=1.
  const auto res = run(http.post("https://api.twilio.com:8443/p/q?x=1#frag", headers, options));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json().at("path"), "/p/q");
  const auto log = edge_log("/proxy/twilio/p/q");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(std::string(log[0].at("raw_query").as_string()), "x=1");
  EXPECT_EQ(header_of(log[0], "x-supabase-token"), get_halvo_auth_client().supabase_token());
  EXPECT_EQ(header_of(log[0], "x-custom"), "kept");
  for (const char* gone : {"authorization", "cookie", "xi-api-key"}) {
    EXPECT_EQ(header_of(log[0], gone), "") << gone;
  }
  EXPECT_EQ(std::string(log[0].at("body").as_string()), "Body=hi");
  // An empty path gives the service's root.
  EXPECT_EQ(run(http.prepare("GET", "https://api.twilio.com", {})).url,
            fake().remote_url() + "/proxy/twilio");
}

// There is no sign_in() before the first checks, so no database JWT is held and the client must
// leave the address, the fragment and the caller's Authorization as they are.
TEST_F(ProxyTest, WithoutAJwtRequestsGoStraightToTheService) {
  EXPECT_FALSE(is_proxy_active());
  ProxiedHttpClient http("twilio");
  net::Headers headers;
  headers.set("Authorization", "Basic dXNlcjpwYXNz");
  // prepare() builds the request without sending it, so the real service address is not contacted.
  const auto req = run(http.prepare("POST", "https://api.twilio.com/p/q?x=1#frag", headers));
  EXPECT_EQ(req.url, "https://api.twilio.com/p/q?x=1#frag");
  EXPECT_EQ(req.headers.get("Authorization"),
            std::optional<std::string_view>("Basic dXNlcjpwYXNz"));
  EXPECT_FALSE(req.headers.has("x-supabase-token"));
  EXPECT_EQ(run(get_fresh_proxy_headers()).items().size(), 0u);
  EXPECT_EQ(resolve_base_url("elevenlabs", "https://api.elevenlabs.io"),
            "https://api.elevenlabs.io");
  // No proxy address: off even when signed in.
  configure(false, {{"HALVO_PHONE_PROXY_URL", ""}});
  // Signing in supplies the JWT, which leaves the empty proxy address as the only reason for
  // is_proxy_active() to be false.
  sign_in();
  EXPECT_FALSE(is_proxy_active());
}

// Follows service tokens through their life: the user's own token first, then fetch, reuse,
// expiry, failures and sign-out. The steps build on each other, because the number at the end of
// each fake vercel token shows whether it was fetched anew.
TEST_F(ProxyTest, ServiceTokens) {
  // A key of the user's own, with proxying off and on: no request.
  EXPECT_EQ(run(resolve_service_token("vercel", "mine")), "mine");
  try {
    run(resolve_service_token("vercel", ""));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No vercel token configured and proxy is not active");
  }
  sign_in();
  EXPECT_EQ(run(resolve_service_token("vercel", "mine")), "mine");
  EXPECT_TRUE(edge_log("/proxy/vercel/__token__").empty());

  EXPECT_EQ(resolve_base_url("elevenlabs", "x"), fake().remote_url() + "/proxy/elevenlabs");
  const std::string first = run(resolve_service_token("vercel", ""));
  EXPECT_EQ(first, "fake-vercel-token-1");
  // At 299 s the token is still inside its 300 s life, so the same text returns and the log still
  // holds one request.
  now_ += std::chrono::seconds(299);
  EXPECT_EQ(run(resolve_service_token("vercel", "")), first);
  EXPECT_EQ(edge_log("/proxy/vercel/__token__").size(), 1u);
  // Now the age is exactly 300 s, which already counts as expired: a second request is made and
  // yields token 2.
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(run(resolve_service_token("vercel", "")), "fake-vercel-token-2");
  const auto log = edge_log("/proxy/vercel/__token__");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(header_of(log[1], "x-supabase-token"), get_halvo_auth_client().supabase_token());

  fake().admin("POST", "edge/config", json::object{{"tokens", json::object{{"neon", ""}}}});
  try {
    run(resolve_service_token("neon", ""));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Proxy returned empty token for neon");
  }
  // The scripted 502 must come out as CloudRequestError with its status, so callers can tell a
  // proxy failure from a missing setting.
  fake().script({json::object{{"path", "/proxy/github/__token__"},
                              {"status", 502},
                              {"body", json::object{{"error", "upstream"}}}}});
  try {
    run(resolve_service_token("github", ""));
    FAIL() << "no error";
  } catch (const CloudRequestError& e) {
    EXPECT_EQ(e.status(), 502);
  }
  // Sign-out empties the cache.
  get_halvo_auth_client().clear_tokens();
  // The clock has not moved since token 2 was fetched, so only an emptied cache explains token 3
  // below.
  sign_in();
  EXPECT_EQ(run(resolve_service_token("vercel", "")), "fake-vercel-token-3");
}

// The two resolvers treat a user's key differently: with proxying on, the speech credentials come
// from the proxy, while the OpenAI endpoint keeps the user's key and changes only its address.
TEST_F(ProxyTest, SpeechCredentialsAndTheRawClient) {
  configure(false, {{"AZURE_SPEECH_KEY", "user-speech-key"},
                    {"AZURE_SPEECH_REGION", "francecentral"},
                    {"OPENAI_API_KEY", "sk-user"}});
  EXPECT_EQ(run(resolve_azure_credentials()),
            (AzureCredentials{"user-speech-key", "francecentral"}));
  EXPECT_EQ(get_raw_openai_client(), (OpenAiEndpoint{"sk-user", "https://api.openai.com/v1"}));
  sign_in();
  fake().admin("POST", "edge/config",
               json::object{{"tokens", json::object{{"azure", "proxy-speech-key"}}},
                            {"region", "northeurope"}});
  // Proxying on: the proxy's key and region even though the user has a key.
  EXPECT_EQ(run(resolve_azure_credentials()),
            (AzureCredentials{"proxy-speech-key", "northeurope"}));
  EXPECT_EQ(run(resolve_azure_credentials()),
            (AzureCredentials{"proxy-speech-key", "northeurope"}));
  // Two calls with proxying on made one request, so the key and region were cached together.
  EXPECT_EQ(edge_log("/proxy/azure/__token__").size(), 1u);
  EXPECT_EQ(get_raw_openai_client(),
            (OpenAiEndpoint{"sk-user", fake().remote_url() + "/proxy/openai/v1"}));
  configure(false);
  sign_in();
  EXPECT_EQ(get_raw_openai_client().api_key, "proxied");
}

// The seeded team exists in the cloud, but the gateway stays unavailable until
// embeddings_via_orbek has looked the organisation up and cached it. The later steps rely on that
// cached id.
TEST_F(ProxyTest, TheGatewayNeedsACachedOrganisation) {
  sign_in();
  const std::string org = seed_team(fake(), "org");
  auto c = client();
  EXPECT_FALSE(is_orbek_proxy_available());
  EXPECT_EQ(get_orbek_base_url(), std::nullopt);
  EXPECT_EQ(get_orbek_openai_client(), std::nullopt);
  EXPECT_TRUE(fake().log({{"service", "rest"}}).empty()) << "availability never resolves";

  // Embeddings resolve the organisation first; an empty list asks nothing.
  EXPECT_TRUE(run(embeddings_via_orbek({})).empty());
  EXPECT_TRUE(fake().log({{"service", "rest"}}).empty());
  const auto vectors = run(embeddings_via_orbek({"one", "two"}, "text-embedding-3-small"));
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_FALSE(vectors[0].empty());
  const std::string base = fake().remote_url() + "/api/v1/openai-proxy/" + org;
  EXPECT_TRUE(is_orbek_proxy_available());
  EXPECT_EQ(get_orbek_base_url(), std::optional<std::string>(base));
  EXPECT_EQ(get_orbek_openai_client(), (std::optional<OpenAiEndpoint>{{"orbek-proxy", base}}));
  const auto calls = fake().log({{"path", "/api/v1/openai-proxy/" + org + "/embeddings"}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(json::serialize(calls[0].at("json")),
            R"({"model":"text-embedding-3-small","input":["one","two"]})");
  EXPECT_EQ(header_of(calls[0], "authorization"),
            "Bearer " + get_halvo_auth_client().supabase_token());
  EXPECT_EQ(run(get_orbek_auth_headers()).get("Authorization"),
            std::optional<std::string_view>("Bearer " + get_halvo_auth_client().supabase_token()));

  // A gateway error status fails with the status.
  fake().admin("POST", "gateway/embeddings",
               json::object{{"replies", json::array{json::object{{"status", 429}}}}});
  try {
    run(embeddings_via_orbek({"x"}));
    FAIL() << "no error";
  } catch (const CloudRequestError& e) {
    EXPECT_EQ(e.status(), 429);
  }
  // No JWT: no bearer header.
  get_halvo_auth_client().clear_supabase_tokens();
  EXPECT_EQ(run(get_orbek_auth_headers()).items().size(), 0u);
  try {
    // The organisation is still cached, so the address can be built and the failure is about the
    // missing JWT, not the organisation.
    run(embeddings_via_orbek({"x"}));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Orbek auth unavailable (no Supabase JWT?)");
  }
}

// Both cases must end before the gateway is contacted: the organisation id becomes part of the URL
// path, so one that is not a UUID is refused just like a missing one.
TEST_F(ProxyTest, AnOrganisationIdThatIsNotAUuidGivesNoGateway) {
  struct Case {
    const char* name;
    bool signed_in;
    json::array memberships;
  };
  const Case cases[] = {
      {"an id that is not a UUID", true,
       json::array{json::object{{"account_id", "team-7"},
                                {"account_role", "owner"},
                                {"accounts", json::object{{"id", "team-7"}, {"name", "T"}}}}}},
      {"signed out", false, json::array{}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake().reset();
    configure(false);
    if (k.signed_in) sign_in();
    fake().script({json::object{{"method", "GET"},
                                {"path", "/rest/v1/accounts_memberships"},
                                {"times", 0},
                                {"status", 200},
                                {"body", k.memberships}}});
    try {
      run(embeddings_via_orbek({"x"}));
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Orbek base URL unavailable (org_id resolution failed)");
    }
    // team-7 has 6 characters where the text form of a UUID has 36, so no base address is given
    // for it.
    EXPECT_EQ(get_orbek_base_url(), std::nullopt);
    EXPECT_TRUE(fake().log({{"path_prefix", "/api/v1/openai-proxy/"}}).empty());
  }
}

}  // namespace
}  // namespace vexo::llm
