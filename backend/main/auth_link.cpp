/*
 * Fills the account and cloud-database entries of a CloudLink with closures over the clients. Each
 * closure fetches its client when called, so installing does no client work. The tunnel and probe
 * entries stay as they were.
 */
#include "main/auth_link.h"

#include "vexo/llm/auth_client.h"
#include "vexo/llm/halvo_client.h"
#include "vexo/llm/proxy.h"

namespace vexo {

void install_auth_link(CloudLink& link) {
  link.is_configured = [] { return llm::get_halvo_auth_client().is_configured(); };
  link.is_authenticated = [] { return llm::get_halvo_auth_client().is_authenticated(); };
  link.load_tokens_from_db = [] { llm::get_halvo_auth_client().load_tokens_from_db(); };
  link.refresh_supabase_token = []() -> net::awaitable<bool> {
    // The link reports only whether a token came back, not the token.
    co_return (co_await llm::get_halvo_auth_client().refresh_supabase_token()).has_value();
  };
  link.refresh_all_tokens = [](bool force) -> net::awaitable<TokenRefreshResults> {
    const auto r = co_await llm::get_halvo_auth_client().refresh_all_tokens(force);
    co_return TokenRefreshResults{r.oauth, r.supabase};
  };
  link.has_supabase_token = [] { return !llm::get_halvo_auth_client().supabase_token().empty(); };
  // The cloud database: the worker's settings rows, then the organisation they belong to.
  link.ensure_worker_settings = []() -> net::awaitable<std::string> {
    auto client = llm::get_halvo_supabase_client();
    co_await client->ensure_worker_settings();
    // The settings are ensured first; an organisation that cannot be found becomes an empty
    // string.
    co_return (co_await client->get_org_id()).value_or(std::string());
  };
  link.is_orbek_proxy_available = [] { return llm::is_orbek_proxy_available(); };
}

}  // namespace vexo
