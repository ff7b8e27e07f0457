/*
 * Passes the routes' questions about the cloud on to the language-model layer, turning its JSON
 * catalogue into plain structs on the way.
 */
#include "vexo/routers/cloud_state.h"

#include "vexo/llm/auth_client.h"
#include "vexo/llm/gateway_link.h"
#include "vexo/llm/llm_client.h"
#include "vexo/llm/proxy.h"

namespace vexo::routers::cloud {

bool is_signed_in() { return llm::get_halvo_auth_client().is_authenticated(); }

bool is_orbek_proxy_available() {
  const auto& available = llm::gateway_link().is_orbek_proxy_available;
  // The hook may be unset, which counts as unavailable; calling an empty std::function would
  // throw.
  return available && available();
}

bool is_proxy_active() { return llm::is_proxy_active(); }

std::vector<ChatModel> get_chat_models() {
  std::vector<ChatModel> out;
  for (const auto& m : llm::get_chat_models()) {
    const auto& o = m.as_object();
    // A missing or non-string member throws, so one bad entry fails the whole list.
    out.push_back({std::string(o.at("id").as_string()), std::string(o.at("name").as_string()),
                   std::string(o.at("provider").as_string())});
  }
  return out;
}

void reset_clients() { llm::reset_clients(); }

void sign_out_in_memory() { llm::get_halvo_auth_client().clear_tokens(); }

}  // namespace vexo::routers::cloud
