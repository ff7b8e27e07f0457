/*
 * Holds the tokens of one signed-in account and keeps them usable: an account access token and a
 * Supabase JWT, each with its own expiry and refresh call. Sign-in starts with
 * `get_authorize_url`, which makes the state and verifier that `exchange_code` later needs, and
 * the reply fills the token fields. Changes are made in memory first and then copied to the
 * database rows, from which they can be loaded again. The calls that refresh on demand hold
 * `lock_` across their awaits, while the two refresh steps they use do not take it themselves. A
 * second factor can replace the Supabase JWT with a stronger one, which an ordinary account
 * refresh then does not overwrite with a weaker one.
 */
#include "vexo/llm/auth_client.h"

#include <spdlog/spdlog.h>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "net/runtime.h"
#include "net/url.h"
#include "vexo/config/settings.h"
#include "vexo/database/settings_db.h"
#include "vexo/llm/auth_texts.h"
#include "vexo/llm/cloud.h"
#include "vexo/llm/jwt_claims.h"
#include "vexo/llm/pkce.h"
#include "vexo/security/constant_time.h"

namespace vexo::llm {

namespace json = boost::json;

namespace {

constexpr std::string_view kScope = "profile credits organizations offline_access";
constexpr std::string_view kDeepLinkCallback = "halvo-phone://auth/callback";
constexpr int kFollowRedirects = 5;
// How long a sign-in waits to learn that the account service answers.
constexpr std::chrono::milliseconds kReachTimeout{10'000};

// Seconds since the epoch as a double, the unit of the expiry fields and of the cooldown.
double now_seconds() {
  return std::chrono::duration<double>(net::system_now().time_since_epoch()).count();
}

// The callers append paths that begin with a slash, so the base must not end in one. A string of
// slashes only becomes empty.
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string oauth_base() { return without_trailing_slash(config::settings().HALVO_OAUTH_URL); }
std::string supabase_base() {
  return without_trailing_slash(config::settings().HALVO_SUPABASE_URL);
}

// A form-encoded query value: percent-encoding with spaces as '+'.
std::string form_value(std::string_view v) {
  std::string encoded = net::url_encode(v);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // `a%20b` becomes `a+b`: the match adds the plus, and skipping two more characters with the
    // loop's own step passes the whole escape. Near the end `compare` sees fewer than three
    // characters and simply does not match.
    if (encoded.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// A missing key, a null and a value of another type all come back as an empty string, which the
// callers treat as absent.
std::string text_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A number sent as a string, such as `"3600"`, is not converted; it gives the fallback, and so
// does a missing key.
double number_field(const json::object& o, std::string_view key, double fallback) {
  const auto* v = o.if_contains(key);
  if (!v) return fallback;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_double() && std::isfinite(v->as_double())) return v->as_double();
  return fallback;
}

// "HTTP 400 (invalid_grant)": the status and, when the body names one, the error code. Never
// the rest of the body.
std::string describe_status(const net::ClientResponse& res) {
  std::string text = "HTTP " + std::to_string(res.status);
  try {
    const auto body = res.json();
    if (body.is_object()) {
      for (const char* key : {"error_code", "error"}) {
        const auto code = text_field(body.as_object(), key);
        // Only a short word of lowercase letters and underscores may reach a log or an error
        // message. `invalid_grant` passes; `Invalid login` does not, and the next key is tried.
        const bool plain =
            !code.empty() && code.size() <= 64 &&
            code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
        if (plain) return text + " (" + code + ")";
      }
    }
  } catch (const std::exception&) {
  }
  return text;
}

// `what` begins the error text. The parser's own message is replaced, so the exception carries
// nothing of the reply.
json::object reply_object(const net::ClientResponse& res, std::string_view what) {
  json::value body;
  try {
    body = res.json();
  } catch (const std::exception&) {
    throw std::runtime_error(std::string(what) + " reply is not JSON");
  }
  if (!body.is_object())
    throw std::runtime_error(std::string(what) + " reply is not a JSON object");
  // `as_object` gives a reference into the local value, so without the move the whole object would
  // be copied.
  return std::move(body.as_object());
}

net::ClientRequest json_post(std::string url, const json::object& body,
                             std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json");
  req.body = json::serialize(body);
  req.timeout = timeout;
  return req;
}

// A short, single-line excerpt of a reply body for a warning.
std::string excerpt(std::string_view body) {
  // Cuts at 300 bytes. Each line break becomes one space, so a CR LF pair leaves two.
  std::string out(body.substr(0, 300));
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

HalvoAuthClient::HalvoAuthClient(Transport transport, EngineSource engine)
    : transport_(std::move(transport)), engine_(std::move(engine)) {
  // Empty arguments mean the shared HTTP client and the application's database. Both are looked up
  // at each use and not when the client is built.
  if (!transport_) {
    transport_ = [](net::ClientRequest req) { return net::http_client().fetch(std::move(req)); };
  }
  if (!engine_) engine_ = []() -> database::Engine& { return database::engine(); };
}

database::Engine& HalvoAuthClient::engine() { return engine_(); }

net::awaitable<net::ClientResponse> HalvoAuthClient::send(net::ClientRequest req) {
  co_return co_await transport_(std::move(req));
}

// Returns nothing when the service answered and the reason when it did not. The status is not
// looked at, so an error page also counts as an answer. Exceptions other than `ClientError` go on
// to the caller.
net::awaitable<std::optional<std::string>> HalvoAuthClient::account_service_unreachable() {
  net::ClientRequest req;
  req.url = oauth_base() + "/";
  req.timeout = kReachTimeout;
  req.max_body_bytes = 1u << 20;
  std::optional<std::string> reason;
  try {
    (void)co_await send(std::move(req));
  } catch (const net::ClientError& e) {
    // "GET scheme://host:port: what failed": the part after the address.
    std::string_view text = e.what();
    size_t scheme = text.find("://");
    size_t colon = scheme == std::string_view::npos ? text.npos : text.find(": ", scheme);
    reason = std::string(colon == std::string_view::npos ? text : text.substr(colon + 2));
  }
  co_return reason;
}

bool HalvoAuthClient::is_configured() const { return !config::settings().HALVO_CLIENT_ID.empty(); }

// Tells only that a token is held; it may have expired.
bool HalvoAuthClient::is_authenticated() const { return !access_token_.empty(); }

// `aal` is the JWT's assurance level, where `aal1` means one factor was used. Without a JWT, or
// with another level, no second factor is asked for.
bool HalvoAuthClient::needs_mfa() const {
  if (supabase_access_token_.empty()) return false;
  return jwt_string_claim(supabase_access_token_, "aal") == std::optional<std::string>("aal1");
}

StoredTokens HalvoAuthClient::snapshot() const {
  // Filled by position, so the order must be that of the fields of `StoredTokens`. Several
  // neighbours are strings, and a swap would compile unnoticed.
  return StoredTokens{
      access_token_,       refresh_token_, token_expires_at_,      user_id_,
      username_,           email_,         supabase_access_token_, supabase_refresh_token_,
      supabase_expires_at_};
}

// ---- Sign-in ----

std::string HalvoAuthClient::redirect_uri() const {
  const auto& s = config::settings();
  // A configured public address wins over the other choices. The authorize URL and the code
  // exchange both call this function and must get the same value, as OAuth compares the two, so
  // the settings must not change between them.
  if (!s.BACKEND_PUBLIC_URL.empty()) {
    return without_trailing_slash(s.BACKEND_PUBLIC_URL) + "/api/halvo/callback";
  }
#ifdef __linux__
  constexpr bool kLinux = true;
#else
  constexpr bool kLinux = false;
#endif
  // On Linux or in developer mode the browser returns to the local backend over HTTP; otherwise
  // the deep link is used.
  if (s.HALVO_PHONE_DEV_MODE || kLinux) {
    return "http://127.0.0.1:" + std::to_string(s.BACKEND_PORT) + "/api/halvo/callback";
  }
  return std::string(kDeepLinkCallback);
}

// Each call replaces the verifier and the state, so only the callback of the latest URL can be
// exchanged. The URL carries just the hash of the verifier; the verifier itself is kept for the
// exchange.
std::string HalvoAuthClient::get_authorize_url() {
  code_verifier_ = new_code_verifier();
  oauth_state_ = new_oauth_state();
  const std::pair<std::string_view, std::string> items[] = {
      {"client_id", config::settings().HALVO_CLIENT_ID},
      {"response_type", "code"},
      {"redirect_uri", redirect_uri()},
      {"scope", std::string(kScope)},
      {"state", oauth_state_},
      {"code_challenge", s256_challenge(code_verifier_)},
      {"code_challenge_method", "S256"},
  };
  std::string url = oauth_base() + "/oauth-vexo?";
  bool first = true;
  for (const auto& [key, value] : items) {
    if (!first) url += '&';
    first = false;
    url += key;
    url += '=';
    url += form_value(value);
  }
  return url;
}

bool HalvoAuthClient::state_matches(std::string_view state) const {
  // The emptiness checks matter when no sign-in is pending: the stored state is then empty, and an
  // empty argument would otherwise equal it. The comparison's time does not depend on how many
  // leading characters agree.
  return !state.empty() && !oauth_state_.empty() && security::constant_time_equals(state, oauth_state_);
}

void HalvoAuthClient::end_pending_sign_in() {
  code_verifier_.clear();
  oauth_state_.clear();
}

net::awaitable<json::object> HalvoAuthClient::exchange_code(std::string code, std::string state) {
  // Checked before anything is sent. A failure here or in the request leaves the tokens as well as
  // the pending state and verifier as they were; these two are cleared only once a reply has been
  // stored.
  if (!state_matches(state)) throw std::runtime_error(std::string(texts::kStateMismatch));
  const json::object body{{"grant_type", "authorization_code"},
                          {"code", code},
                          {"redirect_uri", redirect_uri()},
                          {"client_id", config::settings().HALVO_CLIENT_ID},
                          {"code_verifier", code_verifier_}};
  auto req = json_post(oauth_base() + "/api/oauth/token", body, kAccountRequestTimeout);
  req.max_redirects = kFollowRedirects;
  const auto res = co_await send(std::move(req));
  if (!res.ok()) throw std::runtime_error("Token exchange failed: " + describe_status(res));
  auto reply = reply_object(res, "Token exchange");
  store_exchange_reply(reply);
  co_return reply;
}

// Takes over a sign-in as a whole, so the user fields and Supabase tokens are overwritten even
// when the reply lacks them. The account refresh token is the exception: the held one stays if
// none is sent.
void HalvoAuthClient::store_exchange_reply(const json::object& reply) {
  std::string access = text_field(reply, "oauth_access_token");
  if (access.empty()) access = text_field(reply, "access_token");
  access_token_ = std::move(access);
  if (auto refresh = text_field(reply, "refresh_token"); !refresh.empty()) {
    refresh_token_ = std::move(refresh);
  }
  // The margin is taken off here, so the stored time is already the moment to refresh. Without
  // `expires_in` the token is counted as lasting 3600 seconds, less the margin.
  token_expires_at_ =
      now_seconds() + number_field(reply, "expires_in", 3600) - kAccountExpiryMargin;
  user_id_ = text_field(reply, "user_id");
  username_ = text_field(reply, "username");
  email_ = text_field(reply, "email");
  supabase_access_token_ = text_field(reply, "supabase_access_token");
  supabase_refresh_token_ = text_field(reply, "supabase_refresh_token");
  // Zero stands for an unknown expiry; the checks below do not treat it as expired.
  supabase_expires_at_ = supabase_access_token_.empty() ? 0 : jwt_expiry(supabase_access_token_);
  refresh_cooldown_until_ = 0;
  end_pending_sign_in();
  save_tokens_to_db();
}

void HalvoAuthClient::apply_tokens(const AppliedTokens& t) {
  // Goes through the same JSON path as a code exchange, so both apply the same rules for empty
  // fields, expiry, cooldown and saving.
  store_exchange_reply(json::object{{"oauth_access_token", t.oauth_access_token},
                                    {"refresh_token", t.refresh_token},
                                    {"expires_in", t.expires_in},
                                    {"user_id", t.user_id},
                                    {"username", t.username},
                                    {"email", t.email},
                                    {"supabase_access_token", t.supabase_access_token},
                                    {"supabase_refresh_token", t.supabase_refresh_token}});
}

// ---- Refreshes ----

void HalvoAuthClient::take_supabase_jwt(std::string jwt, std::string refresh_token) {
  supabase_access_token_ = std::move(jwt);
  // A reply without a new refresh token leaves the held one in use. Saving is left to the caller.
  if (!refresh_token.empty()) supabase_refresh_token_ = std::move(refresh_token);
  supabase_expires_at_ = jwt_expiry(supabase_access_token_);
}

// Renews with the access token itself; `refresh_token_` is not sent. Failures throw, and up to the
// check for a new `access_token` no field has changed. It does not take `lock_`, so it must be
// called with the lock held.
net::awaitable<void> HalvoAuthClient::refresh_oauth_token() {
  if (access_token_.empty()) throw std::runtime_error(std::string(texts::kNoAccessTokenForRefresh));
  const json::object body{{"access_token", access_token_},
                          {"client_id", config::settings().HALVO_CLIENT_ID}};
  auto req = json_post(oauth_base() + "/api/oauth/refresh-vexo", body, kAccountRequestTimeout);
  req.max_redirects = kFollowRedirects;
  const auto res = co_await send(std::move(req));
  if (!res.ok()) throw std::runtime_error("Account token refresh failed: " + describe_status(res));
  const auto reply = reply_object(res, "Account token refresh");
  auto access = text_field(reply, "access_token");
  if (access.empty()) throw std::runtime_error("Account token refresh reply has no access_token");
  access_token_ = std::move(access);
  token_expires_at_ =
      now_seconds() + number_field(reply, "expires_in", 3600) - kAccountExpiryMargin;

  auto jwt = text_field(reply, "supabase_access_token");
  if (!jwt.empty()) {
    const bool held_aal2 =
        jwt_string_claim(supabase_access_token_, "aal") == std::optional<std::string>("aal2");
    const bool new_aal1 = jwt_string_claim(jwt, "aal") == std::optional<std::string>("aal1");
    // A held `aal2` JWT is not replaced by an `aal1` one, since the user would then have to give
    // the second factor again. The reply's Supabase refresh token is passed over with it, so that
    // the held pair stays together. `accept_downgrade_` lifts the rule for the fallback in
    // `ensure_supabase_token`.
    if (!(held_aal2 && new_aal1 && !accept_downgrade_)) {
      take_supabase_jwt(std::move(jwt), text_field(reply, "supabase_refresh_token"));
    }
  }
  // Saved even when the JWT was passed over, because the account token and its expiry have
  // changed.
  save_tokens_to_db();
}

// Reports failure as an empty result and a warning, not as an exception, so callers can go on to
// their next attempt. Like the account refresh, it expects the caller to hold `lock_`.
net::awaitable<std::optional<std::string>> HalvoAuthClient::refresh_supabase_token() {
  if (supabase_refresh_token_.empty() || supabase_base().empty() ||
      config::settings().HALVO_SUPABASE_ANON_KEY.empty()) {
    co_return std::nullopt;
  }
  try {
    auto req =
        json_post(supabase_base() + "/auth/v1/token?grant_type=refresh_token",
                  json::object{{"refresh_token", supabase_refresh_token_}}, kAccountRequestTimeout);
    req.headers.set("apikey", config::settings().HALVO_SUPABASE_ANON_KEY);
    req.max_redirects = kFollowRedirects;
    const auto res = co_await send(std::move(req));
    if (!res.ok()) throw std::runtime_error(describe_status(res));
    const auto reply = reply_object(res, "Supabase token refresh");
    auto jwt = text_field(reply, "access_token");
    if (jwt.empty()) throw std::runtime_error("reply has no access_token");
    take_supabase_jwt(std::move(jwt), text_field(reply, "refresh_token"));
    // Saved at once, as the reply may have replaced the refresh token and the stored one would
    // then be out of date.
    save_tokens_to_db();
    co_return supabase_access_token_;
  } catch (const std::exception& e) {
    spdlog::warn(fmt::runtime(texts::kSupabaseRefreshFailed), e.what());
  }
  co_return std::nullopt;
}

// Tries the ways to a usable JWT in order: the held one, a Supabase refresh, an account refresh,
// and a refresh with tokens reloaded from the database. If all fail, a cooldown begins. The lock
// is held throughout, so calls made meanwhile wait and then find the outcome instead of refreshing
// again.
net::awaitable<std::optional<std::string>> HalvoAuthClient::ensure_supabase_token() {
  auto guard = co_await utils::scoped_lock(lock_);
  const double now = now_seconds();
  if (supabase_access_token_.empty()) co_return std::nullopt;
  // A JWT with an unknown expiry is handed out as it is, because there is nothing to measure its
  // remaining life against.
  if (supabase_expires_at_ <= 0 || supabase_expires_at_ - now >= kSupabaseMinLifetime) {
    co_return supabase_access_token_;
  }

  // During the cooldown no request is sent; the JWT is still given out for as long as it has not
  // expired.
  if (refresh_cooldown_until_ > now) {
    if (supabase_expires_at_ > now) co_return supabase_access_token_;
    co_return std::nullopt;
  }

  if (auto jwt = co_await refresh_supabase_token()) {
    refresh_cooldown_until_ = 0;
    co_return jwt;
  }

  if (!access_token_.empty()) {
    // The flag is a member read inside `refresh_oauth_token`, so it must be reset on success and
    // on failure alike. Left set, it would let a later ordinary refresh replace an `aal2` JWT.
    accept_downgrade_ = true;
    try {
      co_await refresh_oauth_token();
      accept_downgrade_ = false;
      // The account reply may have brought no JWT, so the one held is checked again, against a
      // fresh clock since the awaits took time.
      if (!supabase_access_token_.empty() && supabase_expires_at_ > now_seconds()) {
        refresh_cooldown_until_ = 0;
        co_return supabase_access_token_;
      }
    } catch (const std::exception& e) {
      accept_downgrade_ = false;
      spdlog::warn(fmt::runtime(texts::kOAuthFallbackFailed), e.what());
    }
  }

  const std::string held_refresh = supabase_refresh_token_;
  bool reloaded = false;
  try {
    load_tokens_from_db();
    reloaded = true;
  } catch (const std::exception& e) {
    spdlog::warn(fmt::runtime(texts::kReloadFailed), e.what());
  }
  // Another attempt makes sense only if the database holds a different refresh token from the one
  // in memory before the reload. The reload replaces all the token fields, not just this one.
  if (reloaded && !supabase_refresh_token_.empty() && supabase_refresh_token_ != held_refresh) {
    if (auto jwt = co_await refresh_supabase_token()) {
      refresh_cooldown_until_ = 0;
      co_return jwt;
    }
  }

  refresh_cooldown_until_ = now_seconds() + kRefreshCooldown;
  spdlog::warn("{}", texts::kCoolingDown);
  co_return std::nullopt;
}

// Refreshes whatever is due and tries again after a failure, with a growing pause. Without an
// account token it reports failure for both at once.
net::awaitable<RefreshResults> HalvoAuthClient::refresh_all_tokens(bool force) {
  if (access_token_.empty()) co_return RefreshResults{false, false};
  const double now = now_seconds();
  // An unknown expiry of 0 is due only when forced. The margin makes a token due before its expiry
  // is reached.
  const auto due = [&](double expires_at) {
    return force || (expires_at > 0 && now >= expires_at - kRefreshAllMargin);
  };
  RefreshResults results;
  auto delay = refresh_retry_delay;
  for (int attempt = 0; attempt < kRefreshAllAttempts; ++attempt) {
    results = RefreshResults{};
    {
      // The inner block ends the lock before the pause below, so other callers are not held up
      // while this one sleeps.
      auto guard = co_await utils::scoped_lock(lock_);
      bool skip_supabase = false;
      if (due(token_expires_at_)) {
        const std::string jwt_before = supabase_access_token_;
        try {
          co_await refresh_oauth_token();
          // An account refresh can bring a new JWT as well; refreshing that again straight away
          // would be needless.
          skip_supabase = !supabase_access_token_.empty() && supabase_access_token_ != jwt_before;
        } catch (const std::exception& e) {
          spdlog::warn(fmt::runtime(texts::kOAuthRefreshFailed), e.what());
          results.oauth = false;
        }
      }
      if (!skip_supabase && !supabase_access_token_.empty() && due(supabase_expires_at_)) {
        if (!co_await refresh_supabase_token()) results.supabase = false;
      }
    }
    if (results.oauth && results.supabase) co_return results;
    // No pause after the last attempt. With a starting delay of d the pauses are d, 2d, 4d and so
    // on.
    if (attempt + 1 < kRefreshAllAttempts) {
      co_await net::sleep_for(delay);
      delay *= 2;
    }
  }
  co_return results;
}

net::awaitable<std::string> HalvoAuthClient::_ensure_token() {
  auto guard = co_await utils::scoped_lock(lock_);
  // The stored expiry already has the margin taken off, so it is compared directly. A caller that
  // waited for the lock sees the new expiry and does not refresh again. A failed refresh throws to
  // the caller, and with no account the result is an empty string.
  if (!access_token_.empty() && token_expires_at_ > 0 && now_seconds() >= token_expires_at_) {
    co_await refresh_oauth_token();
  }
  co_return access_token_;
}

// ---- Storage ----

void HalvoAuthClient::load_tokens_from_db() {
  // All rows are read before a field is assigned, so a failed read leaves the tokens in memory
  // untouched. The exception goes to the caller.
  const auto t = read_token_rows(engine());
  access_token_ = t.access_token;
  refresh_token_ = t.refresh_token;
  token_expires_at_ = t.token_expires_at;
  user_id_ = t.user_id;
  username_ = t.username;
  email_ = t.email;
  supabase_access_token_ = t.supabase_access_token;
  supabase_refresh_token_ = t.supabase_refresh_token;
  supabase_expires_at_ = t.supabase_expires_at;
}

// A failed write is logged and not thrown: the tokens in memory are good for this run, and a
// refresh that succeeded should not be reported as failed.
void HalvoAuthClient::save_tokens_to_db() {
  try {
    write_token_rows(engine(), snapshot());
  } catch (const std::exception& e) {
    spdlog::error(fmt::runtime(texts::kSaveFailed), e.what());
  }
}

// Drops the Supabase half only; the account token and user fields stay. Memory is cleared first,
// so the tokens are gone from use even if deleting the rows fails.
void HalvoAuthClient::clear_supabase_tokens() {
  supabase_access_token_.clear();
  supabase_refresh_token_.clear();
  supabase_expires_at_ = 0;
  try {
    delete_token_rows(engine(), kSupabaseTokenRowKeys);
  } catch (const std::exception& e) {
    spdlog::error(fmt::runtime(texts::kClearFailed), e.what());
  }
}

void HalvoAuthClient::clear_tokens() {
  access_token_.clear();
  refresh_token_.clear();
  token_expires_at_ = 0;
  user_id_.clear();
  username_.clear();
  email_.clear();
  supabase_access_token_.clear();
  supabase_refresh_token_.clear();
  supabase_expires_at_ = 0;
  // The two clean-ups have separate try blocks, so a failure in the first does not keep the stored
  // rows from being deleted.
  try {
    cloud().forget_signed_in_state();
  } catch (const std::exception& e) {
    spdlog::error("Sign-out clean-up failed: {}", e.what());
  }
  try {
    delete_token_rows(engine(), kTokenRowKeys);
  } catch (const std::exception& e) {
    spdlog::error(fmt::runtime(texts::kClearFailed), e.what());
  }
}

// ---- Second factor ----

net::awaitable<std::vector<json::object>> HalvoAuthClient::get_mfa_factors() {
  // An empty list can mean no JWT, no suitable factor or a failed request; only the log tells a
  // failure from the others.
  std::vector<json::object> factors;
  if (supabase_access_token_.empty()) co_return factors;
  try {
    net::ClientRequest req;
    req.url = supabase_base() + "/auth/v1/user";
    req.headers.set("apikey", config::settings().HALVO_SUPABASE_ANON_KEY);
    req.headers.set("Authorization", "Bearer " + supabase_access_token_);
    req.timeout = kMfaRequestTimeout;
    const auto res = co_await send(std::move(req));
    if (res.status != 200) {
      spdlog::warn(fmt::runtime(texts::kMfaFactorsFailed), describe_status(res));
      co_return factors;
    }
    const auto user = reply_object(res, "User");
    const auto* list = user.if_contains("factors");
    if (!list || !list->is_array()) co_return factors;
    for (const auto& f : list->as_array()) {
      if (!f.is_object()) continue;
      const auto& o = f.as_object();
      // Only factors whose set-up was completed and that use time-based codes are offered; the
      // rest of the list is passed over.
      if (text_field(o, "status") == "verified" && text_field(o, "factor_type") == "totp") {
        factors.push_back(o);
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn(fmt::runtime(texts::kMfaFactorsFailed), e.what());
    // Drops what was gathered before the exception, so the caller never gets part of a list.
    factors.clear();
  }
  co_return factors;
}

net::ClientRequest HalvoAuthClient::mfa_request(const std::string& factor_id, std::string_view step,
                                                std::string body) const {
  net::ClientRequest req;
  req.method = "POST";
  // The factor id becomes part of the path and is therefore encoded; `step` is inserted as given
  // and must be a plain path word.
  req.url =
      supabase_base() + "/auth/v1/factors/" + net::url_encode(factor_id) + "/" + std::string(step);
  req.headers.set("apikey", config::settings().HALVO_SUPABASE_ANON_KEY);
  req.headers.set("Authorization", "Bearer " + supabase_access_token_);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = kMfaRequestTimeout;
  return req;
}

// Needs two calls: the first opens a challenge for the factor, the second sends the user's code
// with that challenge's id. A failure in either is logged and gives false, with the held tokens
// unchanged.
net::awaitable<bool> HalvoAuthClient::verify_mfa(std::string factor_id, std::string code) {
  if (supabase_access_token_.empty()) co_return false;
  try {
    const auto challenge = co_await send(mfa_request(factor_id, "challenge", std::string()));
    if (challenge.status != 200) {
      spdlog::warn(fmt::runtime(texts::kMfaChallengeFailed), excerpt(challenge.body));
      co_return false;
    }
    const json::object verify_body{
        {"challenge_id", text_field(reply_object(challenge, "MFA challenge"), "id")},
        {"code", code}};
    const auto verified =
        co_await send(mfa_request(factor_id, "verify", json::serialize(verify_body)));
    if (verified.status != 200) {
      spdlog::warn(fmt::runtime(texts::kMfaVerifyFailed), excerpt(verified.body));
      co_return false;
    }
    const auto reply = reply_object(verified, "MFA verify");
    // The JWT and the refresh token are each replaced only if the reply has one. `needs_mfa` reads
    // its answer from the JWT, so it follows the new one at once.
    if (auto jwt = text_field(reply, "access_token"); !jwt.empty()) {
      supabase_access_token_ = std::move(jwt);
      supabase_expires_at_ = jwt_expiry(supabase_access_token_);
    }
    if (auto refresh = text_field(reply, "refresh_token"); !refresh.empty()) {
      supabase_refresh_token_ = std::move(refresh);
    }
    save_tokens_to_db();
    co_return true;
  } catch (const std::exception& e) {
    spdlog::warn(fmt::runtime(texts::kMfaVerifyFailed), e.what());
  }
  co_return false;
}

HalvoAuthClient& get_halvo_auth_client() {
  // Built at the first call with the default transport and engine; C++ makes this initialisation
  // happen once even if threads race to it.
  static HalvoAuthClient client;
  return client;
}

}  // namespace vexo::llm
