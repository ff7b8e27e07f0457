#include "vexo/llm/gateway_link.h"

#include <spdlog/spdlog.h>

#include "vexo/config/settings.h"
#include "vexo/llm/auth_client.h"

namespace vexo::llm {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The canonical 8-4-4-4-12 text form.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

std::string backend_url() {
  std::string url = config::settings().HALVO_BACKEND_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

GatewayLink default_gateway_link() {
  GatewayLink link;
  // The cloud-database client's organisation cache is not reachable from here yet: no
  // organisation, so the gateway reads as unavailable until it is wired.
  link.cached_org_id = [] { return std::string(); };
  link.is_orbek_proxy_available = [] {
    return !backend_url().empty() && get_halvo_auth_client().is_authenticated() &&
           !gateway_link().cached_org_id().empty();
  };
  link.get_orbek_base_url = []() -> std::optional<std::string> {
    const std::string org = gateway_link().cached_org_id();
    const std::string base = backend_url();
    if (org.empty() || base.empty() || !is_uuid(org)) return std::nullopt;
    return base + "/openai-proxy/" + org;
  };
  link.get_orbek_auth_headers = []() -> net::awaitable<std::map<std::string, std::string>> {
    auto token = co_await get_halvo_auth_client().ensure_supabase_token();
    if (!token || token->empty()) {
      spdlog::warn("Orbek auth: no Supabase JWT available");
      co_return std::map<std::string, std::string>{};
    }
    co_return std::map<std::string, std::string>{{"Authorization", "Bearer " + *token}};
  };
  return link;
}

GatewayLink& gateway_link() {
  static GatewayLink link = default_gateway_link();
  return link;
}

}  // namespace vexo::llm
