#include "main/auth_link.h"

#include "vexo/llm/auth_client.h"

namespace vexo {

void install_auth_link(CloudLink& link) {
  link.is_configured = [] { return llm::get_halvo_auth_client().is_configured(); };
  link.is_authenticated = [] { return llm::get_halvo_auth_client().is_authenticated(); };
  link.load_tokens_from_db = [] { llm::get_halvo_auth_client().load_tokens_from_db(); };
  link.refresh_supabase_token = []() -> net::awaitable<bool> {
    co_return (co_await llm::get_halvo_auth_client().refresh_supabase_token()).has_value();
  };
  link.refresh_all_tokens = [](bool force) -> net::awaitable<TokenRefreshResults> {
    const auto r = co_await llm::get_halvo_auth_client().refresh_all_tokens(force);
    co_return TokenRefreshResults{r.oauth, r.supabase};
  };
  link.has_supabase_token = [] { return !llm::get_halvo_auth_client().supabase_token().empty(); };
}

}  // namespace vexo
