// Operations of the other cloud-link parts (tunnel, cloud-database client, edge proxy) that the
// sign-in client and its routes call. The program installs them at start-up (main); without
// them the defaults stand: no tunnel running, no profile, no caches to drop.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "net/http.h"

namespace vexo::llm {

struct CloudHooks {
  // The tunnel: ORBEK_TUNNEL_URL is set.
  std::function<bool()> tunnel_is_configured;
  // (Re)starts the tunnel with the account client's ensure_supabase_token as token source.
  std::function<void()> restart_tunnel;
  std::function<net::awaitable<void>()> stop_tunnel;
  // `connected`, `last_connected`, `task_alive`, `consecutive_token_failures`.
  std::function<boost::json::object()> tunnel_status;
  // The signed-in user's personal account (get_profile of the cloud-database client); nothing
  // when there is none. May throw.
  std::function<net::awaitable<std::optional<boost::json::object>>()> get_profile;
  // Run by clear_tokens: the edge proxy's token and region caches, the cloud-database client
  // and its local-id caches.
  std::vector<std::function<void()>> on_sign_out;
};

// Thread: installed by main before the loop runs; used on the loop thread.
CloudHooks& cloud_hooks();
CloudHooks default_cloud_hooks();

}  // namespace vexo::llm
