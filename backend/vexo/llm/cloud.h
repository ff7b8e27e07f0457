// The one way to the maker's cloud for the rest of the backend: the account, the cloud
// database's worker rows and profile, the model gateway and edge proxy, the tunnel and a network
// probe, behind one interface.
//
// The program builds its implementation (MakerCloud, maker_cloud.h) and installs it before the
// loop runs; until then, and in tests that install nothing, a MakerCloud with the default
// loop-back target answers. Tests give their own implementation (StubCloud) or run the real
// one against the fake cloud.
//
// Thread: installed before the loop runs; used on the loop thread.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "net/http.h"

namespace vexo::config {
class Settings;
}

namespace vexo::llm {

// What a token refresh reports: whether each refresh ended with a valid token.
struct TokenRefreshResults {
  bool oauth = false;
  bool supabase = false;
  bool all() const { return oauth && supabase; }
  bool operator==(const TokenRefreshResults&) const = default;
};

// {"oauth":true,"supabase":false}
std::string to_string(const TokenRefreshResults& r);

// The tunnel's state.
struct TunnelStatus {
  bool connected = false;
  double last_connected = 0;  // epoch seconds of the last successful connection, 0 before any
  bool task_alive = false;
  int consecutive_token_failures = 0;
  std::string task_failure;  // why the last task ended, when it failed; empty otherwise
};

// {"connected", "last_connected", "task_alive", "consecutive_token_failures"}
boost::json::object to_json(const TunnelStatus& s);

class Cloud {
 public:
  virtual ~Cloud() = default;

  // ---- The account ----
  // HALVO_CLIENT_ID is set.
  virtual bool is_configured() = 0;
  // An account access token is held.
  virtual bool is_signed_in() = 0;
  virtual void load_tokens_from_db() = 0;
  // True when the forced refresh brought a database JWT.
  virtual net::awaitable<bool> refresh_supabase_token() = 0;
  virtual net::awaitable<TokenRefreshResults> refresh_all_tokens(bool force) = 0;
  // A database JWT is held.
  virtual bool has_supabase_token() = 0;
  // Signs out in memory: tokens, expiries, user id, name and e-mail become empty (the stored
  // rows are deleted too), and forget_signed_in_state runs.
  virtual void sign_out_in_memory() = 0;
  // Drops what the other cloud parts keep for the signed-in account: the proxy's token and
  // region caches, the cloud-database client and its local-id caches. Run at every sign-out.
  virtual void forget_signed_in_state() = 0;

  // ---- The cloud database ----
  // Ensures the worker's settings rows; returns the organisation id (empty when none).
  virtual net::awaitable<std::string> ensure_worker_settings() = 0;
  // The signed-in user's personal account; nothing when there is none. May throw.
  virtual net::awaitable<std::optional<boost::json::object>> get_profile() = 0;

  // ---- The model gateway and the edge proxy ----
  // HALVO_BACKEND_URL set, signed in, an organisation id cached.
  virtual bool is_orbek_proxy_available() = 0;
  // The edge proxy is usable for outside services.
  virtual bool is_proxy_active() = 0;
  // The organisation id cached by the cloud-database client; empty when none.
  virtual std::string cached_org_id() = 0;
  // "<HALVO_BACKEND_URL>/openai-proxy/<org uuid>", or nothing.
  virtual std::optional<std::string> orbek_base_url() = 0;
  // {"Authorization": "Bearer <database JWT>"}, or empty when no token can be had. Asked anew
  // for every request.
  virtual net::awaitable<std::map<std::string, std::string>> orbek_auth_headers() = 0;

  // ---- The tunnel ----
  // ORBEK_TUNNEL_URL is set.
  virtual bool tunnel_is_configured() = 0;
  // Starts the tunnel when it does not run, with the account's database JWT as its token.
  virtual void start_tunnel() = 0;
  // Stops a running tunnel (not awaited) and starts a new one at once.
  virtual void restart_tunnel() = 0;
  // Asks a running tunnel to stop and forgets it.
  virtual void stop_tunnel() = 0;
  virtual TunnelStatus tunnel_status() = 0;

  // ---- The network ----
  // Network readiness after a wake: a HEAD request to `url`; true when any answer came.
  virtual net::awaitable<bool> probe(std::string url, std::chrono::milliseconds timeout) = 0;

  // The model gateway or the edge proxy can serve model calls.
  bool can_reach_models() { return is_orbek_proxy_available() || is_proxy_active(); }
};

// The installed cloud (a default MakerCloud when none is).
Cloud& cloud();
// Installs `c` (the caller keeps it alive while installed); nullptr goes back to the default.
void install_cloud(Cloud* c);
// The installed cloud; nullptr while the default answers.
Cloud* installed_cloud();

// Model calls can be made: an OpenAI or Anthropic key is set in `s`, or the installed cloud's
// model gateway or edge proxy can serve them.
bool has_llm_key(const config::Settings& s);

}  // namespace vexo::llm
