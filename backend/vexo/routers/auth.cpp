// Sign-in to the maker's account service: state, start, callback, the page the browser ends on,
// the cloud database's address and bearer for the interface, refresh, second factor, sign-out.
#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>

#include "net/url.h"
#include "net/validate.h"
#include "vexo/config/settings.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/auth_texts.h"
#include "vexo/llm/cloud.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"
#include "vexo/tools/integrations.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

// Must stay equal to the router's prefix plus its "/connected" route, since the callback redirects
// here by full path.
constexpr std::string_view kConnectedPath = "/api/halvo/connected";

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The host (and port) of an address, as a person reads it: "account.halvo.example".
std::string host_of(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// Works through the input once, character by character, so the "&" of an entity it has just
// written is not escaped again. Both kinds of quote are covered, which makes the result fit for
// attribute values as well as text.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Called after a sign-in or an accepted second factor, when the client's tokens have changed. Does
// nothing when no tunnel is configured.
void restart_tunnel_if_configured() {
  auto& cloud = llm::cloud();
  if (cloud.tunnel_is_configured()) cloud.restart_tunnel();
}

// The end of the callback: JSON for the interface's deep-link path, else the connected page.
net::Response callback_outcome(bool json_form, const std::optional<std::string>& error) {
  if (json_form) {
    json::object body{{"success", !error.has_value()}};
    if (error) body["error"] = *error;
    return net::Response::json(body);
  }
  // The redirect also takes the browser off the callback address, whose query may hold tokens.
  if (!error) return net::Response::redirect(std::string(kConnectedPath) + "?success=true");
  // Encoded because an "&" or "#" in the message would otherwise cut the query short.
  return net::Response::redirect(std::string(kConnectedPath) +
                                 "?success=false&error=" + net::url_encode(*error));
}

std::string connected_page(bool success, const std::optional<std::string>& error) {
  std::string message;
  if (success) {
    message = "<h1 class=\"ok\">Halvo account connected</h1>\n<p>You can close this window.</p>";
  } else {
    // The message arrives in the page's query string, so it is escaped before it enters the
    // markup. A missing or empty one becomes "Unknown error".
    const std::string text = error && !error->empty() ? *error : "Unknown error";
    message = "<h1 class=\"err\">Connection failed</h1>\n<p>" + html_escape(text) + "</p>";
  }
  // The script tells the window that opened this one whether the sign-in worked, passing nothing
  // but that flag, and asks to close after 1.5 seconds. The text stays readable if the browser
  // refuses to close the window.
  return std::string(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Halvo</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; flex-direction: column; align-items: center;
  justify-content: center; background: #09090b; color: #fafafa; font-family: system-ui; }
h1 { font-size: 20px; margin: 0 0 8px; }
.ok { color: #22c55e; }
.err { color: #ef4444; }
p { margin: 8px 0; font-size: 14px; color: #a1a1aa; }
</style>
</head>
<body>
)") + message +
         R"(
<script>
try { if (window.opener) window.opener.postMessage({ type: "halvo_auth", success: )" +
         (success ? "true" : "false") + R"( }, "*"); } catch (e) {}
setTimeout(function () { window.close(); }, 1500);
</script>
</body>
</html>
)";
}

}  // namespace

net::Router auth_router() {
  net::Router r("/api/halvo");

  r.get("/status", [](net::Request&) -> net::awaitable<net::Response> {
    const auto& client = llm::get_halvo_auth_client();
    const auto& s = config::settings();
    const std::string backend_url = without_trailing_slash(s.HALVO_BACKEND_URL);
    const std::string web_url = without_trailing_slash(s.HALVO_OAUTH_URL);
    json::object body;
    body["configured"] = client.is_configured();
    body["authenticated"] = client.is_authenticated();
    body["has_supabase_token"] = !client.supabase_token().empty();
    body["user_id"] = text_or_null(client.user_id());
    body["username"] = text_or_null(client.username());
    body["email"] = text_or_null(client.email());
    // Null unless the user is signed in and a backend address is set; without the second test the
    // interface would get a bare path.
    body["orbek_chat_url"] = client.is_authenticated() && !backend_url.empty()
                                 ? json::value(backend_url + "/chat/agent/completions")
                                 : json::value(nullptr);
    body["halvo_web_url"] = text_or_null(web_url);
    // The tunnel's status map, from the tunnel once it is installed in the cloud hooks.
    body["tunnel"] = llm::to_json(llm::cloud().tunnel_status());
    co_return net::Response::json(body);
  });

  r.get("/authorize", [](net::Request& req) -> net::awaitable<net::Response> {
    auto& client = llm::get_halvo_auth_client();
    // Comes before the choice of form, so a plain browser request also gets this error as JSON
    // instead of a redirect.
    if (!client.is_configured()) {
      co_return net::Response::json(json::object{{"error", llm::texts::kClientIdNotConfigured}});
    }
    // The Accept header separates the two callers: the interface asks for JSON and opens the
    // returned address itself, while a browser is redirected. Only the first form checks that the
    // account service can be reached.
    const auto accept = req.header("Accept");
    if (accept && accept->find("application/json") != std::string_view::npos) {
      // The interface's sign-in: a cloud that cannot be reached is said at once, with why,
      // instead of a browser page that never loads.
      if (auto reason = co_await client.account_service_unreachable()) {
        const std::string host = host_of(config::settings().HALVO_OAUTH_URL);
        co_return net::Response::json(json::object{
            {"error", fmt::format(fmt::runtime(llm::texts::kCloudUnreachable), host, *reason)},
            {"error_code", llm::texts::kCloudUnreachableCode},
            {"host", host},
            {"reason", *reason}});
      }
      co_return net::Response::json(json::object{{"url", client.get_authorize_url()}});
    }
    const std::string url = client.get_authorize_url();
    co_return net::Response::redirect(url, 307);
  });

  r.get("/callback", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto param = [&](std::string_view key) { return net::query_string(req, key); };
    const auto expires_in = net::query_int(req, "expires_in");
    const bool json_form = param("format") == std::optional<std::string>("json");

    // An error sent back by the account service ends the callback before the client is touched, so
    // an existing sign-in keeps its tokens.
    if (const auto error = param("error")) co_return callback_outcome(json_form, error);

    auto& client = llm::get_halvo_auth_client();
    std::optional<std::string> failure;
    try {
      const auto access_token = param("access_token");
      const auto supabase_access_token = param("supabase_access_token");
      // Both tokens are needed for this branch. With only one of them the request falls through to
      // the code exchange, or fails when there is no code either.
      if (access_token && supabase_access_token) {
        // Tokens in the query are taken only for the sign-in that this backend started.
        if (!client.state_matches(param("state").value_or(""))) {
          throw std::runtime_error(std::string(llm::texts::kStateMismatch));
        }
        llm::AppliedTokens t;
        // A callback without a separate OAuth token uses the general access token in its place.
        t.oauth_access_token = param("oauth_access_token").value_or(*access_token);
        t.refresh_token = param("refresh_token").value_or("");
        t.supabase_access_token = *supabase_access_token;
        t.supabase_refresh_token = param("supabase_refresh_token").value_or("");
        t.user_id = param("user_id").value_or("");
        t.username = param("username").value_or("");
        t.email = param("email").value_or("");
        // OAuth gives lifetimes in seconds, so a missing one counts as an hour.
        t.expires_in = expires_in.value_or(3600);
        client.apply_tokens(t);
      } else if (const auto code = param("code")) {
        // A missing state is passed on as an empty string, so the exchange is still called and the
        // outcome is its decision.
        co_await client.exchange_code(*code, param("state").value_or(""));
      } else {
        throw std::runtime_error(std::string(llm::texts::kNoCodeOrTokens));
      }
      // Reached only once tokens were applied or a code exchanged, because the failures above
      // throw past it.
      restart_tunnel_if_configured();
      tools::refetch_integration_tools();
    } catch (const std::exception& e) {
      // Kept as text so that success and failure both leave through callback_outcome, which picks
      // JSON or the page.
      failure = e.what();
    }
    if (failure) spdlog::warn("Halvo sign-in failed: {}", *failure);
    co_return callback_outcome(json_form, failure);
  });

  r.get("/connected", [](net::Request& req) -> net::awaitable<net::Response> {
    // Opening the page without the parameter shows success; a value other than exactly "true"
    // shows the failure text.
    const bool success = net::query_string(req, "success").value_or("true") == "true";
    co_return net::Response::html(connected_page(success, net::query_string(req, "error")));
  });

  r.get("/supabase-config", [](net::Request&) -> net::awaitable<net::Response> {
    auto& client = llm::get_halvo_auth_client();
    // The statuses tell the cases apart: 401 when nobody is signed in or no token is left, 503
    // when the refresh itself failed.
    if (!client.is_authenticated()) throw net::HttpError(401, "Not authenticated");
    std::optional<std::string> jwt;
    try {
      jwt = co_await client.ensure_supabase_token();
    } catch (const std::exception& e) {
      throw net::HttpError(503, std::string("Token refresh failed: ") + e.what());
    }
    if (!jwt) throw net::HttpError(401, "No Supabase token");
    // The account id is an extra. If the profile cannot be read, the failure is logged and the id
    // stays null, while the address and the bearer are still returned.
    json::value account_id = nullptr;
    try {
      if (const auto profile = co_await llm::cloud().get_profile()) {
        // Copied as the JSON value it is, so a number stays a number and a string a string.
        if (const auto* id = profile->if_contains("id")) account_id = *id;
      }
    } catch (const std::exception& e) {
      spdlog::warn("Could not read the personal account: {}", e.what());
    }
    const auto& s = config::settings();
    json::object body;
    body["supabase_url"] = s.HALVO_SUPABASE_URL;
    body["anon_key"] = s.HALVO_SUPABASE_ANON_KEY;
    body["access_token"] = *jwt;
    body["account_id"] = account_id;
    co_return net::Response::json(body);
  });

  r.post("/force-refresh", [](net::Request&) -> net::awaitable<net::Response> {
    auto& client = llm::get_halvo_auth_client();
    // Signed out there is nothing to refresh, so both results are false and the service is not
    // asked.
    if (!client.is_authenticated()) {
      co_return net::Response::json(json::object{{"oauth", false}, {"supabase", false}});
    }
    const auto results = co_await client.refresh_all_tokens(true);
    // Looks at the token the client holds after the refresh, not at the result flags. The shared
    // helper is not used here because it does not ask for a Supabase token.
    if (llm::cloud().tunnel_is_configured() && !client.supabase_token().empty()) {
      llm::cloud().restart_tunnel();
    }
    co_return net::Response::json(
        json::object{{"oauth", results.oauth}, {"supabase", results.supabase}});
  });

  r.get("/mfa-status", [](net::Request&) -> net::awaitable<net::Response> {
    auto& client = llm::get_halvo_auth_client();
    json::array factors;
    // The service is asked for factors only when a signed-in user still needs one; otherwise the
    // list stays empty.
    if (client.is_authenticated() && client.needs_mfa()) {
      for (const auto& f : co_await client.get_mfa_factors()) {
        const auto* id = f.if_contains("id");
        const auto* name = f.if_contains("friendly_name");
        // An id or name that is missing or not a string becomes an empty string, so each entry has
        // the same two string fields.
        factors.push_back(
            json::object{{"id", id && id->is_string() ? id->as_string() : ""},
                         {"friendly_name", name && name->is_string() ? name->as_string() : ""}});
      }
    }
    // Derived from the list and not from needs_mfa(), so a user for whom no factor comes back is
    // reported as needing none.
    const bool needs = !factors.empty();
    co_return net::Response::json(json::object{{"needs_mfa", needs}, {"factors", factors}});
  });

  r.post("/mfa-verify", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"factor_id", net::FieldType::String, false},
                                               {"code", net::FieldType::String, false}});
    // A value that is missing or not a string reads as empty, so the single check below covers
    // those cases and an empty input alike.
    const auto text = [&](std::string_view key) {
      const auto* v = body.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const std::string factor_id = text("factor_id");
    const std::string code = text("code");
    if (factor_id.empty() || code.empty()) {
      co_return net::Response::json(
          json::object{{"success", false}, {"error", llm::texts::kMissingFactorOrCode}});
    }
    const bool ok = co_await llm::get_halvo_auth_client().verify_mfa(factor_id, code);
    // A refused code leaves the tunnel as it was; the answer then carries success false with no
    // error text.
    if (ok) restart_tunnel_if_configured();
    co_return net::Response::json(json::object{{"success", ok}});
  });

  r.post("/disconnect", [](net::Request&) -> net::awaitable<net::Response> {
    // clear_tokens does not suspend: an abandoned request cannot interrupt it.
    llm::get_halvo_auth_client().clear_tokens();
    // Stopped after the tokens are gone. Neither call is awaited, so no other work on the loop
    // runs between the two.
    llm::cloud().stop_tunnel();
    co_return net::Response::json(json::object{{"success", true}});
  });

  return r;
}

}  // namespace vexo::routers
