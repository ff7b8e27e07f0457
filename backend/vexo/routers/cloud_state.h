// What the core routes need to know of the maker's cloud: the account client's signed-in
// state, whether the model gateway and the edge proxy are reachable, the chat model catalogue,
// and the two resets. Until the cloud link provides them these are the signed-out,
// unavailable defaults and a short catalogue; the cloud work replaces them here, in one place.
#pragma once

#include <string>
#include <vector>

namespace vexo::routers::cloud {

struct ChatModel {
  std::string id;
  std::string name;
  std::string provider;
};

// The account client holds an access token.
bool is_signed_in();
// The Orbek gateway can serve model calls.
bool is_orbek_proxy_available();
// The edge proxy is usable for outside services.
bool is_proxy_active();
// The models the interface offers for chat, in display order.
std::vector<ChatModel> get_chat_models();
// Forgets the cached language-model clients, so the next call uses the current keys.
void reset_clients();
// Signs the account client out in memory: tokens, expiries, user id, name, e-mail and the
// cloud-database tokens become empty.
void sign_out_in_memory();

}  // namespace vexo::routers::cloud
