// Where a call to the maker's models or to an outside service goes, and how it is authorised.
//
// - The Orbek gateway: an OpenAI-compatible endpoint per organisation at
//   <HALVO_BACKEND_URL>/openai-proxy/<org uuid>, with the database JWT as bearer.
// - The edge proxy at HALVO_PHONE_PROXY_URL: relays calls to outside services with keys it holds
//   (header x-supabase-token carrying the database JWT) and hands out short-lived service tokens.
//
// A user who entered a key of their own for a service calls it directly; a signed-in user without
// one goes through the edge proxy. Every decision is made anew on each call from the settings and
// the current tokens.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/client.h"

namespace vexo::llm {

inline constexpr std::chrono::seconds kServiceTokenLifetime{300};
inline constexpr std::chrono::seconds kServiceTokenTimeout{10};
inline constexpr std::chrono::seconds kEmbeddingsTimeout{60};
inline constexpr std::chrono::seconds kProxiedClientTimeout{30};
inline constexpr std::string_view kOpenAiPublicBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultEmbeddingModel = "text-embedding-3-large";

// HALVO_PHONE_PROXY_URL without trailing slashes.
std::string proxy_base_url();
// HALVO_PHONE_PROXY_URL is set and a database JWT is held (even one about to expire).
bool is_proxy_active();
// {x-supabase-token: <fresh database JWT>}, or no header when proxying is off or no valid JWT can
// be had.
net::awaitable<net::Headers> get_fresh_proxy_headers();
// <proxy>/<service> when proxying, else `default_url`.
std::string resolve_base_url(std::string_view service, std::string_view default_url);
// The user's own token when set; else a token of the edge proxy (cached for 300 s). Throws
// std::runtime_error ("No <service> token configured and proxy is not active", "Proxy returned
// empty token for <service>") or CloudRequestError for an error status of the proxy.
net::awaitable<std::string> resolve_service_token(std::string service, std::string user_token);

struct AzureCredentials {
  std::string key;
  std::string region;
  bool operator==(const AzureCredentials&) const = default;
};
// Proxying off: the settings' key and region. On: the proxy's (cached for 300 s), even when the
// user has a key of their own.
net::awaitable<AzureCredentials> resolve_azure_credentials();

// The connection of an OpenAI-compatible client: its key and base address.
struct OpenAiEndpoint {
  std::string api_key;
  std::string base_url;
  bool operator==(const OpenAiEndpoint&) const = default;
};
// OPENAI_API_KEY (or "proxied"), on <proxy>/openai/v1 when proxying, else OPENAI_BASE_URL (an
// environment or env-file setting; the public address by default).
// Callers pass get_fresh_proxy_headers() on each call.
OpenAiEndpoint get_raw_openai_client();

// HALVO_BACKEND_URL is set, the account is signed in and the cloud-database client has an
// organisation cached. Never resolves the organisation itself.
bool is_orbek_proxy_available();
// <HALVO_BACKEND_URL>/openai-proxy/<org id>; nothing without a cached organisation id that is a
// UUID in text form, or without HALVO_BACKEND_URL.
std::optional<std::string> get_orbek_base_url();
// {Authorization: Bearer <fresh database JWT>}, or no header (with a warning) when none.
net::awaitable<net::Headers> get_orbek_auth_headers();
// The key "orbek-proxy" on get_orbek_base_url(); nothing when that is nothing. Callers pass
// get_orbek_auth_headers() on every call.
std::optional<OpenAiEndpoint> get_orbek_openai_client();
// One vector per text, in the order of the reply (an empty list, without a request, for no
// texts). Resolves the organisation when none is cached. Throws std::runtime_error ("Orbek base
// URL unavailable (org_id resolution failed)", "Orbek auth unavailable (no Supabase JWT?)"),
// CloudRequestError for an error status of the gateway.
net::awaitable<std::vector<std::vector<double>>> embeddings_via_orbek(
    std::vector<std::string> texts, std::string model = std::string(kDefaultEmbeddingModel));

// Empties the service-token and speech-region caches (sign-out).
void clear_proxy_caches();

// True for a UUID in its 36-character text form (hex digits of either case).
bool is_uuid_text(std::string_view s);

// The address a request of `service` takes through the edge proxy: <proxy>/<service><path>,
// plus "?<query>" when `url` has a query; scheme, host, port and fragment of `url` dropped.
std::string proxied_url(std::string_view proxy, std::string_view service, std::string_view url);

// An HTTP client for one outside service that goes through the edge proxy while proxying is on
// (decided anew for every request), else straight to the given address. Through the proxy, the
// caller's own credentials (Authorization, Proxy-Authorization, Cookie and API-key headers) are
// not forwarded: the proxy authorises with x-supabase-token and adds the service's key itself.
// One HTTP client lives as long as this object.
struct ProxiedRequestOptions {
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // default: the client's
  int max_redirects = 0;
  std::size_t max_body_bytes = 64u << 20;
};

class ProxiedHttpClient {
 public:
  using Options = ProxiedRequestOptions;

  explicit ProxiedHttpClient(std::string service,
                             std::chrono::milliseconds timeout = kProxiedClientTimeout);
  ~ProxiedHttpClient();
  ProxiedHttpClient(const ProxiedHttpClient&) = delete;
  ProxiedHttpClient& operator=(const ProxiedHttpClient&) = delete;

  bool proxying() const { return is_proxy_active(); }
  const std::string& service() const { return service_; }

  // The request as it would be sent now (address and headers rewritten when proxying).
  net::awaitable<net::ClientRequest> prepare(std::string method, std::string url,
                                             net::Headers headers, Options options = {});
  net::awaitable<net::ClientResponse> request(std::string method, std::string url,
                                              net::Headers headers = {}, Options options = {});
  net::awaitable<net::ClientResponse> get(std::string url, net::Headers headers = {},
                                          Options options = {});
  net::awaitable<net::ClientResponse> post(std::string url, net::Headers headers = {},
                                           Options options = {});
  net::awaitable<net::ClientResponse> put(std::string url, net::Headers headers = {},
                                          Options options = {});
  net::awaitable<net::ClientResponse> patch(std::string url, net::Headers headers = {},
                                            Options options = {});
  net::awaitable<net::ClientResponse> del(std::string url, net::Headers headers = {},
                                          Options options = {});
  // A streamed request: the body goes to `sink` piece by piece (net::HttpClient::fetch_stream).
  net::awaitable<net::ClientResponse> stream(std::string method, std::string url,
                                             net::Headers headers, Options options,
                                             net::ChunkSink sink);

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<net::HttpClient> http_;
};

}  // namespace vexo::llm
