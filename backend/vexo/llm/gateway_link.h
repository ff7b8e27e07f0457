// How the model client reaches the Orbek gateway: availability, base address and the bearer
// header, behind replaceable functions. The defaults are the proxy helpers and the organisation
// id that the cloud-database client caches; tests point them elsewhere.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "net/http.h"

namespace vexo::llm {

struct GatewayLink {
  // HALVO_BACKEND_URL set, signed in, an organisation id cached.
  std::function<bool()> is_orbek_proxy_available;
  // The organisation id cached by the cloud-database client; empty when none.
  std::function<std::string()> cached_org_id;
  // "<HALVO_BACKEND_URL>/openai-proxy/<org uuid>", or nothing.
  std::function<std::optional<std::string>()> get_orbek_base_url;
  // {"Authorization": "Bearer <database JWT>"}, or empty when no token can be had. Asked anew
  // for every request.
  std::function<net::awaitable<std::map<std::string, std::string>>()> get_orbek_auth_headers;
};

// Thread: installed before the loop runs (tests: before their requests); used on the loop thread.
GatewayLink& gateway_link();
GatewayLink default_gateway_link();

}  // namespace vexo::llm
