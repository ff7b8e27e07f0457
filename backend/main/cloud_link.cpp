/*
 * Supplies the process-wide CloudLink with a working default in every entry, so callers need no
 * check for an empty function. The defaults act as signed out, and installers then overwrite
 * single entries in place.
 */
#include "main/cloud_link.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "net/client.h"
#include "vexo/config/settings.h"

namespace vexo {

std::string to_string(const TokenRefreshResults& r) {
  return boost::json::serialize(boost::json::object{{"oauth", r.oauth}, {"supabase", r.supabase}});
}

CloudLink default_cloud_link() {
  CloudLink link;
  // Read at each call, so the answer follows the current setting.
  link.is_configured = [] { return !config::settings().HALVO_CLIENT_ID.empty(); };
  link.is_authenticated = [] { return false; };
  link.load_tokens_from_db = [] {};
  link.refresh_supabase_token = []() -> net::awaitable<bool> { co_return false; };
  link.refresh_all_tokens = [](bool) -> net::awaitable<TokenRefreshResults> {
    co_return TokenRefreshResults{};
  };
  link.has_supabase_token = [] { return false; };
  link.ensure_worker_settings = []() -> net::awaitable<std::string> { co_return std::string(); };
  link.is_orbek_proxy_available = [] { return false; };
  link.tunnel_is_configured = [] { return !config::settings().ORBEK_TUNNEL_URL.empty(); };
  link.start_tunnel = [] {};
  link.restart_tunnel = [] {};
  link.cancel_tunnel = [] {};
  link.tunnel_state = [] { return TunnelState{}; };
  link.probe = [](std::string url, std::chrono::milliseconds timeout) -> net::awaitable<bool> {
    net::ClientRequest req;
    req.method = "HEAD";
    req.url = std::move(url);
    req.timeout = timeout;
    try {
      co_await net::http_client().fetch(std::move(req));
      co_return true;
    } catch (const net::ClientError&) {
      // Only a ClientError means unreachable; other exceptions go on to the caller.
      co_return false;
    }
  };
  return link;
}

CloudLink& cloud_link() {
  // Built on the first call; the returned reference lets main replace entries that later callers
  // then see.
  static CloudLink link = default_cloud_link();
  return link;
}

}  // namespace vexo
