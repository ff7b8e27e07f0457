// The cloud as the program reaches it: the account client, the cloud-database client, the
// gateway and proxy helpers and the tunnel of this library.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "vexo/llm/cloud.h"
#include "vexo/llm/tunnel.h"

namespace vexo::llm {

class MakerCloud : public Cloud {
 public:
  // `local_headers`: the headers of the tunnel's calls to the backend's own routes (its
  // per-launch token), asked at each tunnel start; none when not given.
  explicit MakerCloud(std::function<std::map<std::string, std::string>()> local_headers = {});

  bool is_configured() override;
  bool is_signed_in() override;
  void load_tokens_from_db() override;
  net::awaitable<bool> refresh_supabase_token() override;
  net::awaitable<TokenRefreshResults> refresh_all_tokens(bool force) override;
  bool has_supabase_token() override;
  void sign_out_in_memory() override;
  void forget_signed_in_state() override;
  net::awaitable<std::string> ensure_worker_settings() override;
  net::awaitable<std::optional<boost::json::object>> get_profile() override;
  bool is_orbek_proxy_available() override;
  bool is_proxy_active() override;
  std::string cached_org_id() override;
  std::optional<std::string> orbek_base_url() override;
  net::awaitable<std::map<std::string, std::string>> orbek_auth_headers() override;
  bool tunnel_is_configured() override;
  void start_tunnel() override;
  void restart_tunnel() override;
  void stop_tunnel() override;
  TunnelStatus tunnel_status() override;
  net::awaitable<bool> probe(std::string url, std::chrono::milliseconds timeout) override;

 private:
  // The account's database JWT and forced refresh, the backend's port on 127.0.0.1.
  TunnelPeer tunnel_peer() const;
  std::function<std::map<std::string, std::string>()> local_headers_;
};

}  // namespace vexo::llm
