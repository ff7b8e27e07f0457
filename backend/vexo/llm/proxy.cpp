/*
 * Routes calls to outside services through the edge proxy when it is active and directly
 * otherwise; is_proxy_active makes that choice anew at each call. Service tokens fetched from the
 * proxy are held in a process-wide cache with a limited lifetime, the Azure region beside them. A
 * second route leads over the backend to the model API and needs an organisation id already cached
 * in the database client. ProxiedHttpClient applies the first route to whole requests, rewriting
 * address and headers before it sends them.
 */
#include "vexo/llm/proxy.h"

#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cctype>
#include <map>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/automation/env_settings.h"
#include "vexo/config/settings.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/cloud_texts.h"

namespace vexo::llm {

namespace json = boost::json;

namespace {

// A service token with the moment it was stored, on the steady clock, so that a change of the wall
// clock does not alter its age.
struct CachedToken {
  std::string token;
  std::chrono::steady_clock::time_point fetched;
};

// Created at first use. std::less<> lets fresh_entry look up a string_view without building a
// string.
std::map<std::string, CachedToken, std::less<>>& token_cache() {
  static std::map<std::string, CachedToken, std::less<>> cache;
  return cache;
}

// The region that came with the cached "azure" token. It has no age of its own: it is read only
// while that token is fresh, and clear_proxy_caches drops both.
std::optional<std::string>& region_cache() {
  static std::optional<std::string> region;
  return region;
}

// Gives null for a missing entry and for one whose age has reached the lifetime; an expired entry
// stays until a new token overwrites it. The pointer leads into the map, so use it before the
// cache can be cleared, which means before the next co_await.
const CachedToken* fresh_entry(std::string_view service) {
  const auto& cache = token_cache();
  const auto it = cache.find(service);
  if (it == cache.end()) return nullptr;
  if (net::steady_now() - it->second.fetched >= kServiceTokenLifetime) return nullptr;
  return &it->second;
}

// Removes all slashes at the end, so that callers can append "/" and a segment without doubling
// it.
std::string trimmed_base(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string error_of(const net::ClientResponse& res, std::string_view what) {
  return std::string(what) + " failed: HTTP " + std::to_string(res.status);
}

// GET <proxy>/<service>/__token__ → the reply object.
net::awaitable<json::object> fetch_proxy_token(const std::string& service) {
  net::ClientRequest req;
  req.url = proxy_base_url() + "/" + service + "/__token__";
  // Awaited for each token request, because the account's JWT may have to be renewed first.
  req.headers = co_await get_fresh_proxy_headers();
  req.timeout = kServiceTokenTimeout;
  const auto res = co_await net::http_client().fetch(std::move(req));
  if (!res.ok()) throw CloudRequestError(res.status, error_of(res, "Proxy token for " + service));
  const auto body = res.json();
  if (!body.is_object())
    throw std::runtime_error("Proxy token reply for " + service + " is not an object");
  co_return body.as_object();
}

// Headers that carry the caller's own credentials for an outside service.
bool is_credential_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {"authorization",
                                                "proxy-authorization",
                                                "cookie",
                                                "x-api-key",
                                                "api-key",
                                                "xi-api-key",
                                                "apikey",
                                                "x-goog-api-key",
                                                "ocp-apim-subscription-key"};
  // Header names are case-insensitive and the list is in lower case, so "X-Api-Key" has to be
  // folded before comparing.
  const std::string lower = halvo::text::ascii_lower(name);
  for (auto n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

}  // namespace

// Empty when no proxy is configured, so check is_proxy_active before building an address on it.
std::string proxy_base_url() { return trimmed_base(config::settings().HALVO_PHONE_PROXY_URL); }

// Looks only at whether a token is held, not at whether it is still valid; get_fresh_proxy_headers
// sees to a current one.
bool is_proxy_active() {
  return !config::settings().HALVO_PHONE_PROXY_URL.empty() &&
         !get_halvo_auth_client().supabase_token().empty();
}

// Does not report a missing JWT as an error: the headers are then empty, and the request built on
// them goes out without the token.
net::awaitable<net::Headers> get_fresh_proxy_headers() {
  net::Headers headers;
  if (!is_proxy_active()) co_return headers;
  const auto jwt = co_await get_halvo_auth_client().ensure_supabase_token();
  if (jwt && !jwt->empty()) headers.set("x-supabase-token", *jwt);
  co_return headers;
}

std::string resolve_base_url(std::string_view service, std::string_view default_url) {
  if (is_proxy_active()) return proxy_base_url() + "/" + std::string(service);
  return std::string(default_url);
}

// The user's own token wins and is never cached. Without one the proxy must be active, and the
// cache is asked before the network. The strings are taken by value because the coroutine still
// needs them after it has been suspended.
net::awaitable<std::string> resolve_service_token(std::string service, std::string user_token) {
  if (!user_token.empty()) co_return user_token;
  if (!is_proxy_active()) {
    throw std::runtime_error(fmt::format(fmt::runtime(texts::kNoServiceToken), service));
  }
  if (const auto* entry = fresh_entry(service)) co_return entry->token;
  const auto reply = co_await fetch_proxy_token(service);
  const auto* token = reply.if_contains("token");
  if (!token) throw std::runtime_error("Proxy token reply for " + service + " has no token");
  // A token that is not a string is treated like an empty one and throws below, so neither reaches
  // the cache.
  const std::string value = token->is_string() ? std::string(token->as_string()) : std::string();
  if (value.empty()) {
    throw std::runtime_error(fmt::format(fmt::runtime(texts::kEmptyProxyToken), service));
  }
  // The age counts from the arrival of the reply, not from the start of the request.
  token_cache()[service] = CachedToken{value, net::steady_now()};
  co_return value;
}

// Unlike resolve_service_token, this takes no token from the caller: without the proxy, key and
// region come from the settings as they are.
net::awaitable<AzureCredentials> resolve_azure_credentials() {
  const auto& s = config::settings();
  if (!is_proxy_active()) co_return AzureCredentials{s.AZURE_SPEECH_KEY, s.AZURE_SPEECH_REGION};
  if (const auto* entry = fresh_entry("azure")) {
    co_return AzureCredentials{entry->token, region_cache().value_or(s.AZURE_SPEECH_REGION)};
  }
  const auto reply = co_await fetch_proxy_token("azure");
  const auto* token = reply.if_contains("token");
  if (!token) throw std::runtime_error("Proxy token reply for azure has no token");
  AzureCredentials creds;
  creds.key = token->is_string() ? std::string(token->as_string()) : std::string();
  const auto* region = reply.if_contains("region");
  // A reply without a usable region falls back to the configured one, and that value is cached
  // like a received one.
  creds.region =
      region && region->is_string() ? std::string(region->as_string()) : s.AZURE_SPEECH_REGION;
  token_cache()["azure"] = CachedToken{creds.key, net::steady_now()};
  region_cache() = creds.region;
  co_return creds;
}

// Chooses key and address independently: a configured key is passed on even when the address is
// the proxy's.
OpenAiEndpoint get_raw_openai_client() {
  const auto& key = config::settings().OPENAI_API_KEY;
  OpenAiEndpoint e;
  // Puts a fixed text in place of an empty key, so that the endpoint has a non-empty key in either
  // mode.
  e.api_key = key.empty() ? "proxied" : key;
  if (is_proxy_active()) {
    e.base_url = proxy_base_url() + "/openai/v1";
  } else {
    // The environment setting matters only without the proxy; its trailing slashes are dropped so
    // that paths can be appended.
    e.base_url = automation::env_setting("OPENAI_BASE_URL", kOpenAiPublicBaseUrl);
    while (e.base_url.ends_with('/')) e.base_url.pop_back();
  }
  return e;
}

// Checks the form only: 36 characters, hyphens at positions 8, 13, 18 and 23, hex digits of either
// case elsewhere. Version and variant digits are not looked at.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Reads the cached organisation id and fetches none, so the answer is false until something has
// loaded the id. The id's form is tested in get_orbek_base_url, not here.
bool is_orbek_proxy_available() {
  return !config::settings().HALVO_BACKEND_URL.empty() &&
         get_halvo_auth_client().is_authenticated() &&
         cloud_db_client()->cached_org_id().has_value();
}

std::optional<std::string> get_orbek_base_url() {
  const std::string backend = trimmed_base(config::settings().HALVO_BACKEND_URL);
  const auto& org = cloud_db_client()->cached_org_id();
  // The id becomes a path segment, so only UUID text is let through; a slash or a question mark in
  // it would change the address.
  if (backend.empty() || !org || !is_uuid_text(*org)) return std::nullopt;
  return backend + "/openai-proxy/" + *org;
}

// Logs a warning and returns empty headers when there is no JWT. A caller that must not send
// without one has to check for Authorization, as embeddings_via_orbek does.
net::awaitable<net::Headers> get_orbek_auth_headers() {
  net::Headers headers;
  const auto jwt = co_await get_halvo_auth_client().ensure_supabase_token();
  if (!jwt || jwt->empty()) {
    spdlog::warn("{}", texts::kOrbekNoJwt);
    co_return headers;
  }
  headers.set("Authorization", "Bearer " + *jwt);
  co_return headers;
}

// The key is a fixed text, not a credential; the JWT for this route comes from
// get_orbek_auth_headers.
std::optional<OpenAiEndpoint> get_orbek_openai_client() {
  auto base = get_orbek_base_url();
  if (!base) return std::nullopt;
  return OpenAiEndpoint{"orbek-proxy", std::move(*base)};
}

// Posts all texts in one request and returns the vectors in the order of the reply's data array. A
// missing address, a missing JWT and an HTTP error throw; a reply without a data array gives an
// empty result, so compare the count with the number of texts.
net::awaitable<std::vector<std::vector<double>>> embeddings_via_orbek(
    std::vector<std::string> texts, std::string model) {
  std::vector<std::vector<double>> vectors;
  if (texts.empty()) co_return vectors;
  auto client = cloud_db_client();
  // get_orbek_base_url reads only the cached id, so an id not yet cached is asked for first and
  // then read back from the cache.
  if (!client->cached_org_id()) co_await client->get_org_id();
  const auto base = get_orbek_base_url();
  if (!base) throw std::runtime_error(std::string(texts::kOrbekNoBaseUrl));
  auto headers = co_await get_orbek_auth_headers();
  // Ends before the texts are sent, as the request would carry no authorisation.
  if (!headers.has("Authorization")) throw std::runtime_error(std::string(texts::kOrbekNoAuth));

  json::array input;
  for (auto& t : texts) input.emplace_back(std::move(t));
  net::ClientRequest req;
  req.method = "POST";
  req.url = *base + "/embeddings";
  req.headers = std::move(headers);
  req.headers.set("Content-Type", "application/json");
  req.body = json::serialize(json::object{{"model", model}, {"input", std::move(input)}});
  req.timeout = kEmbeddingsTimeout;
  const auto res = co_await net::http_client().fetch(std::move(req));
  if (!res.ok()) throw CloudRequestError(res.status, error_of(res, "Orbek embeddings"));
  const auto body = res.json();
  const auto* data = body.is_object() ? body.as_object().if_contains("data") : nullptr;
  if (!data || !data->is_array()) co_return vectors;
  for (const auto& item : data->as_array()) {
    // An item without an embedding array still adds an empty vector, which keeps later vectors at
    // the positions of their items.
    std::vector<double> v;
    const auto* emb = item.is_object() ? item.as_object().if_contains("embedding") : nullptr;
    if (emb && emb->is_array()) {
      for (const auto& x : emb->as_array()) {
        if (x.is_number()) v.push_back(x.to_number<double>());
      }
    }
    vectors.push_back(std::move(v));
  }
  co_return vectors;
}

// After this the next lookup for a service asks the proxy again; tokens already handed out are not
// affected.
void clear_proxy_caches() {
  token_cache().clear();
  region_cache().reset();
}

// Keeps only path and query of the address and hangs them under the proxy's address and the
// service name. Both are copied as written, without decoding: from /p/q?x=1#frag the path /p/q and
// the query x=1 remain.
std::string proxied_url(std::string_view proxy, std::string_view service, std::string_view url) {
  std::string_view rest = url;
  // The fragment goes first, so that a question mark inside it is not taken for the start of a
  // query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  // The query is split off before the scheme is looked for, since a query value may itself contain
  // "://" or slashes.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    // The search starts behind the two slashes of the scheme: with "https" the separator is at 5
    // and the search begins at 8, where the host starts.
    const auto slash = rest.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else {
    path = rest;  // a bare path
  }
  std::string out =
      trimmed_base(std::string(proxy)) + "/" + std::string(service) + std::string(path);
  // A question mark with nothing after it is dropped.
  if (url.find('?') != std::string_view::npos && !query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

// ---- ProxiedHttpClient ----

ProxiedHttpClient::ProxiedHttpClient(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout), http_(std::make_unique<net::HttpClient>()) {}

ProxiedHttpClient::~ProxiedHttpClient() = default;

// Builds the request for either route, so request and stream cannot differ in how they treat
// address and headers.
net::awaitable<net::ClientRequest> ProxiedHttpClient::prepare(std::string method, std::string url,
                                                              net::Headers headers,
                                                              Options options) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.body = std::move(options.body);
  // A timeout given with the call takes precedence over the client's own.
  req.timeout = options.timeout.value_or(timeout_);
  req.max_redirects = options.max_redirects;
  req.max_body_bytes = options.max_body_bytes;
  if (is_proxy_active()) {
    req.url = proxied_url(proxy_base_url(), service_, url);
    for (const auto& [name, value] : headers.items()) {
      // On the proxy route the caller's keys and cookies stay behind; add keeps a header name that
      // occurs more than once.
      if (!is_credential_header(name)) req.headers.add(name, value);
    }
    // Merged after the caller's headers, so that a current JWT takes the place of a value the
    // caller gave under the same name.
    const auto fresh = co_await get_fresh_proxy_headers();
    for (const auto& [name, value] : fresh.items()) req.headers.set(name, value);
  } else {
    // On the direct route address and headers go out unchanged, credentials included, because the
    // service itself checks them.
    req.url = std::move(url);
    req.headers = std::move(headers);
  }
  co_return req;
}

// The route is chosen per request, so one client object follows a sign-in or sign-out from its
// next call on.
net::awaitable<net::ClientResponse> ProxiedHttpClient::request(std::string method, std::string url,
                                                               net::Headers headers,
                                                               Options options) {
  auto req =
      co_await prepare(std::move(method), std::move(url), std::move(headers), std::move(options));
  co_return co_await http_->fetch(std::move(req));
}

net::awaitable<net::ClientResponse> ProxiedHttpClient::get(std::string url, net::Headers headers,
                                                           Options options) {
  // This and the next four are not coroutines: they move their arguments into request and return
  // its awaitable, which then owns them until the caller awaits it.
  return request("GET", std::move(url), std::move(headers), std::move(options));
}
net::awaitable<net::ClientResponse> ProxiedHttpClient::post(std::string url, net::Headers headers,
                                                            Options options) {
  return request("POST", std::move(url), std::move(headers), std::move(options));
}
net::awaitable<net::ClientResponse> ProxiedHttpClient::put(std::string url, net::Headers headers,
                                                           Options options) {
  return request("PUT", std::move(url), std::move(headers), std::move(options));
}
net::awaitable<net::ClientResponse> ProxiedHttpClient::patch(std::string url, net::Headers headers,
                                                             Options options) {
  return request("PATCH", std::move(url), std::move(headers), std::move(options));
}
net::awaitable<net::ClientResponse> ProxiedHttpClient::del(std::string url, net::Headers headers,
                                                           Options options) {
  return request("DELETE", std::move(url), std::move(headers), std::move(options));
}

// Takes the same path through prepare as request, but hands the sink to fetch_stream to receive
// the body.
net::awaitable<net::ClientResponse> ProxiedHttpClient::stream(std::string method, std::string url,
                                                              net::Headers headers, Options options,
                                                              net::ChunkSink sink) {
  auto req =
      co_await prepare(std::move(method), std::move(url), std::move(headers), std::move(options));
  co_return co_await http_->fetch_stream(std::move(req), std::move(sink));
}

}  // namespace vexo::llm
