#include "vexo/llm/gateway_link.h"

#include "vexo/llm/halvo_client.h"
#include "vexo/llm/proxy.h"

namespace vexo::llm {

GatewayLink default_gateway_link() {
  GatewayLink link;
  link.is_orbek_proxy_available = [] { return llm::is_orbek_proxy_available(); };
  link.cached_org_id = [] {
    return get_halvo_supabase_client()->cached_org_id().value_or(std::string());
  };
  link.get_orbek_base_url = [] { return llm::get_orbek_base_url(); };
  link.get_orbek_auth_headers = []() -> net::awaitable<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    // Held in a local: the range of a for loop does not keep a temporary's member alive.
    const net::Headers headers = co_await llm::get_orbek_auth_headers();
    for (const auto& [name, value] : headers.items()) out[name] = value;
    co_return out;
  };
  return link;
}

GatewayLink& gateway_link() {
  static GatewayLink link = default_gateway_link();
  return link;
}

}  // namespace vexo::llm
