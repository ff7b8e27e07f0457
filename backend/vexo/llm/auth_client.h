// The account client: signs the user in to the maker's account service (OAuth 2 authorisation
// code with PKCE), keeps the account token and the cloud database's JWT alive, runs the TOTP
// second factor, and stores every token in the appsetting table.
//
// Everything runs on the backend's event loop; no token ever reaches a log line or an error text.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "vexo/database/db.h"
#include "vexo/llm/auth_store.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::llm {

// What refresh_all_tokens reports: whether each refresh ended with a valid token.
struct RefreshResults {
  bool oauth = true;
  bool supabase = true;
  bool operator==(const RefreshResults&) const = default;
};

// Tokens that the browser flow delivered directly (the callback's token form).
struct AppliedTokens {
  std::string oauth_access_token;
  std::string refresh_token;
  std::string supabase_access_token;
  std::string supabase_refresh_token;
  std::string user_id;
  std::string username;
  std::string email;
  std::int64_t expires_in = 3600;
};

// Time-outs and margins, named so that tests can read them and shorten the waits.
inline constexpr std::chrono::seconds kAccountRequestTimeout{15};
inline constexpr std::chrono::seconds kMfaRequestTimeout{10};
inline constexpr double kAccountExpiryMargin = 60;   // seconds taken off `expires_in`
inline constexpr double kSupabaseMinLifetime = 300;  // ensure_supabase_token's margin
inline constexpr double kRefreshAllMargin = 600;     // refresh_all_tokens' margin
inline constexpr double kRefreshCooldown = 10;       // after every fallback failed
inline constexpr int kRefreshAllAttempts = 3;

class HalvoAuthClient {
 public:
  using Transport = std::function<net::awaitable<net::ClientResponse>(net::ClientRequest)>;
  using EngineSource = std::function<database::Engine&()>;

  // Defaults: net::http_client() and the process-wide database engine.
  explicit HalvoAuthClient(Transport transport = {}, EngineSource engine = {});

  // ---- State ----
  bool is_configured() const;     // HALVO_CLIENT_ID is not empty
  bool is_authenticated() const;  // an account access token is held
  // The database JWT as held (may be stale; empty when none).
  const std::string& supabase_token() const { return supabase_access_token_; }
  // A JWT is held and its `aal` claim is "aal1".
  bool needs_mfa() const;
  const std::string& user_id() const { return user_id_; }
  const std::string& username() const { return username_; }
  const std::string& email() const { return email_; }
  double token_expires_at() const { return token_expires_at_; }
  double supabase_expires_at() const { return supabase_expires_at_; }
  double refresh_cooldown_until() const { return refresh_cooldown_until_; }
  // The values as they would be stored.
  StoredTokens snapshot() const;

  // ---- Sign-in ----
  // Starts a sign-in: a new verifier and state replace any earlier pair. The address of the
  // account service's authorise page with the PKCE challenge.
  std::string get_authorize_url();
  // The address the account service sends the browser back to.
  std::string redirect_uri() const;
  // Whether the account service answers at all (any HTTP status counts): nothing when it does,
  // else why it cannot be reached ("connect failed: Connection refused", "timed out after
  // 10000 ms"). Asks nothing of it but its root page.
  net::awaitable<std::optional<std::string>> account_service_unreachable();
  // True when a sign-in started here is pending and `state` is its state.
  bool state_matches(std::string_view state) const;
  // Exchanges the code for tokens and stores them; the account service's reply. Throws
  // std::runtime_error ("OAuth state mismatch" without a request when the state is not the
  // pending sign-in's; the status when the account service refuses) or net::ClientError.
  net::awaitable<boost::json::object> exchange_code(std::string code, std::string state);
  // Takes tokens that the browser flow delivered, as the code exchange stores them.
  void apply_tokens(const AppliedTokens& tokens);

  // ---- Keeping tokens alive ----
  // A database JWT with at least 300 s of life left, or nothing; during a cool-down the held JWT
  // while it has not expired.
  net::awaitable<std::optional<std::string>> ensure_supabase_token();
  // Refreshes what is due (or everything with `force`), up to 3 attempts.
  net::awaitable<RefreshResults> refresh_all_tokens(bool force = false);
  // The new database JWT, or nothing (failures are logged, the held tokens stay).
  net::awaitable<std::optional<std::string>> refresh_supabase_token();
  // The account access token, refreshed first when it has expired. Throws on a failed refresh.
  net::awaitable<std::string> _ensure_token();

  // ---- Storage ----
  // Replaces the held tokens by the stored ones. Throws database::SqliteError.
  void load_tokens_from_db();
  // Stores the nine rows; a failure is logged and not raised.
  void save_tokens_to_db();
  // Forgets and deletes only the database JWT, its refresh token and expiry.
  void clear_supabase_tokens();
  // Sign-out: forgets all nine values, runs the sign-out hooks, deletes the nine rows. Nothing
  // in it suspends, so an abandoned request cannot stop it midway.
  void clear_tokens();

  // ---- Second factor ----
  // The verified TOTP factors of the user, as the cloud database returns them.
  net::awaitable<std::vector<boost::json::object>> get_mfa_factors();
  // True when the code was accepted (the session is then "aal2" and its tokens are stored).
  net::awaitable<bool> verify_mfa(std::string factor_id, std::string code);

  // The first wait between refresh_all_tokens' attempts (then doubled); tests shorten it.
  std::chrono::steady_clock::duration refresh_retry_delay = std::chrono::seconds(2);

 private:
  // The account refresh; errors propagate.
  net::awaitable<void> refresh_oauth_token();
  void store_exchange_reply(const boost::json::object& reply);
  void take_supabase_jwt(std::string jwt, std::string refresh_token);
  void end_pending_sign_in();
  net::awaitable<net::ClientResponse> send(net::ClientRequest req);
  net::ClientRequest mfa_request(const std::string& factor_id, std::string_view step,
                                 std::string body) const;
  database::Engine& engine();

  Transport transport_;
  EngineSource engine_;

  std::string access_token_;
  std::string refresh_token_;
  double token_expires_at_ = 0;
  std::string user_id_;
  std::string username_;
  std::string email_;
  std::string supabase_access_token_;
  std::string supabase_refresh_token_;
  double supabase_expires_at_ = 0;
  double refresh_cooldown_until_ = 0;
  bool accept_downgrade_ = false;
  std::string code_verifier_;
  std::string oauth_state_;
  utils::AsyncMutex lock_;
};

// The process-wide client, created on first use.
// Thread: the loop thread only.
HalvoAuthClient& get_halvo_auth_client();

}  // namespace vexo::llm
