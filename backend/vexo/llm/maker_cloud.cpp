/*
 * Gathers the process-wide sign-in client, the cloud database client, the model gateway helpers
 * and the tunnel functions behind one object. Nearly every method forwards to one of them and
 * turns its answer into a plain type, with an empty string standing for an absent organisation id.
 * The object's own part is local_headers_, which tunnel_peer() uses when it assembles what the
 * tunnel needs before a start or restart.
 */
#include "vexo/llm/maker_cloud.h"

#include <spdlog/spdlog.h>

#include "net/client.h"
#include "vexo/config/settings.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/proxy.h"

namespace vexo::llm {

MakerCloud::MakerCloud(std::function<std::map<std::string, std::string>()> local_headers)
    : local_headers_(std::move(local_headers)) {}

bool MakerCloud::is_configured() { return get_halvo_auth_client().is_configured(); }

bool MakerCloud::is_signed_in() { return get_halvo_auth_client().is_authenticated(); }

void MakerCloud::load_tokens_from_db() { get_halvo_auth_client().load_tokens_from_db(); }

net::awaitable<bool> MakerCloud::refresh_supabase_token() {
  // Only whether a token came back is reported; the token itself stays with the sign-in client.
  co_return (co_await get_halvo_auth_client().refresh_supabase_token()).has_value();
}

net::awaitable<TokenRefreshResults> MakerCloud::refresh_all_tokens(bool force) {
  const auto r = co_await get_halvo_auth_client().refresh_all_tokens(force);
  co_return TokenRefreshResults{r.oauth, r.supabase};
}

bool MakerCloud::has_supabase_token() {
  return !get_halvo_auth_client().supabase_token().empty();
}

void MakerCloud::sign_out_in_memory() { get_halvo_auth_client().clear_tokens(); }

void MakerCloud::forget_signed_in_state() { forget_cloud_state(); }

net::awaitable<std::string> MakerCloud::ensure_worker_settings() {
  // The worker's settings rows, then the organisation they belong to.
  auto client = cloud_db_client();
  co_await client->ensure_worker_settings();
  co_return (co_await client->get_org_id()).value_or(std::string());
}

net::awaitable<std::optional<boost::json::object>> MakerCloud::get_profile() {
  // Held across the await: a sign-out meanwhile drops the process's client.
  auto client = cloud_db_client();
  co_return co_await client->get_profile();
}

// The llm:: prefix is needed here and in the similar methods below: the bare name would find this
// member first and call itself without end.
bool MakerCloud::is_orbek_proxy_available() { return llm::is_orbek_proxy_available(); }

bool MakerCloud::is_proxy_active() { return llm::is_proxy_active(); }

std::string MakerCloud::cached_org_id() {
  return cloud_db_client()->cached_org_id().value_or(std::string());
}

std::optional<std::string> MakerCloud::orbek_base_url() { return get_orbek_base_url(); }

net::awaitable<std::map<std::string, std::string>> MakerCloud::orbek_auth_headers() {
  std::map<std::string, std::string> out;
  // Held in a local: the range of a for loop does not keep a temporary's member alive.
  const net::Headers headers = co_await get_orbek_auth_headers();
  // If a name occurs twice, the later value wins. The map compares names exactly, so spellings
  // that differ in case stay separate entries.
  for (const auto& [name, value] : headers.items()) out[name] = value;
  co_return out;
}

bool MakerCloud::tunnel_is_configured() { return llm::is_configured(); }

TunnelPeer MakerCloud::tunnel_peer() const {
  TunnelPeer peer;
  // The token is asked for at each call, so the tunnel is not tied to the one valid at its start.
  // The local headers below are instead fetched once, when the peer is built.
  peer.token = [] { return get_halvo_auth_client().ensure_supabase_token(); };
  peer.force_refresh = []() -> net::awaitable<void> {
    try {
      co_await get_halvo_auth_client().refresh_all_tokens(true);
    } catch (const std::exception& e) {
      // Logged and swallowed, so a failed refresh does not throw into the tunnel.
      spdlog::warn("Tunnel: forced token refresh failed: {}", e.what());
    }
  };
  peer.local_base_url = "http://127.0.0.1:" + std::to_string(config::settings().BACKEND_PORT);
  // Calling an empty std::function would throw, so a peer without a header source keeps its
  // default.
  if (local_headers_) peer.local_headers = local_headers_();
  return peer;
}

void MakerCloud::start_tunnel() { ensure_tunnel_started(tunnel_peer()); }

// Builds a new peer, so the restarted tunnel gets the current port and local headers.
void MakerCloud::restart_tunnel() { llm::restart_tunnel(tunnel_peer()); }

void MakerCloud::stop_tunnel() { llm::stop_tunnel(); }

TunnelStatus MakerCloud::tunnel_status() { return llm::tunnel_status(); }

net::awaitable<bool> MakerCloud::probe(std::string url, std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  req.method = "HEAD";
  req.url = std::move(url);
  req.timeout = timeout;
  try {
    // The response is not looked at: a fetch that returns counts as reachable whatever its status.
    // Only ClientError means false; other exceptions reach the caller.
    co_await net::http_client().fetch(std::move(req));
    co_return true;
  } catch (const net::ClientError&) {
    co_return false;
  }
}

}  // namespace vexo::llm
