/*
 * Decides which requests reach the routes and which origins may read the answers. token_accepted
 * gives the verdict at two points: token_head_check asks it before the body is read, to skip or
 * cap the read, and token_middleware asks it again on the whole request. A webhook path is judged
 * by its row's proof before the token and the exempt lists are looked at. The factories move their
 * settings into the lambda they return, so later changes to the caller's values have no effect.
 */
#include "main/middleware.h"

#include "halvo_origins.h"

#include <algorithm>
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/automation/env_settings.h"
#include "vexo/config/settings.h"
#include "vexo/integrations/bluebubbles_client.h"
#include "vexo/integrations/telegram_client.h"
#include "vexo/integrations/twilio.h"
#include "vexo/security/constant_time.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <map>

namespace vexo {

// Matched whole, so "/api/halvo/callback/x" still needs the token. A path added here also gets its
// body capped at kTokenlessBodyLimit by token_head_check, even when the caller sends the token.
const std::vector<std::string> kTokenExemptPaths = {
    "/",
    "/api/phone/inbound",
    "/api/halvo/callback",
    "/api/halvo/authorize",
    "/api/halvo/connected",
    "/api/status/chat-begin",
    "/api/status/chat-beat",
    "/api/status/chat-end",
};
// The trailing slash counts: "/media/a" passes, "/media" does not.
const std::vector<std::string> kTokenExemptPrefixes = {"/media/"};

namespace {

constexpr const char* kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
const std::vector<std::string> kAllowHeaders = {"Content-Type", "Authorization",
                                                "X-Halvo-Zadaz-Token"};
// Headers a browser may always send; a preflight asking only for these is granted.
const std::vector<std::string> kSafelistedHeaders = {"Accept", "Accept-Language",
                                                     "Content-Language"};

// Takes one raw item of the comma-separated request list, hence the trimming and lowercasing. An
// empty item, as a doubled comma leaves, does not fail the preflight.
bool header_allowed(std::string_view name) {
  auto l = halvo::text::ascii_lower(halvo::text::trimmed(name, halvo::text::kLineSpace));
  if (l.empty()) return true;
  for (const auto& h : kAllowHeaders)
    if (halvo::text::ascii_lower(h) == l) return true;
  for (const auto& h : kSafelistedHeaders)
    if (halvo::text::ascii_lower(h) == l) return true;
  return false;
}

// Case-sensitive, as HTTP methods are. Keep the list equal to kAllowMethods, which is what the
// preflight reply advertises.
bool method_allowed(std::string_view m) {
  for (auto allowed : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    if (m == allowed) return true;
  return false;
}

std::string allow_headers_value() {
  std::string out;
  // Each name here brings its own trailing separator, which relies on kAllowHeaders not being
  // empty.
  for (const auto& h : kSafelistedHeaders) out += h + ", ";
  for (size_t i = 0; i < kAllowHeaders.size(); ++i) {
    out += kAllowHeaders[i];
    if (i + 1 < kAllowHeaders.size()) out += ", ";
  }
  return out;
}

// Tells caches that the reply depends on the origin. An existing value is extended, not replaced:
// "Accept-Encoding" becomes "Accept-Encoding, Origin".
void add_vary_origin(net::Headers& h) {
  auto vary = h.get("Vary");
  if (!vary) {
    h.set("Vary", "Origin");
  } else if (halvo::text::ascii_lower(*vary).find("origin") == std::string::npos) {
    h.set("Vary", std::string(*vary) + ", Origin");
  }
}

}  // namespace

std::vector<std::string> cors_origins(const char* extra_env) {
  std::vector<std::string> out;
  for (auto o : halvo::kDesktopOrigins) out.emplace_back(o);
  out.emplace_back("http://localhost:5173");
  out.emplace_back("http://127.0.0.1:5173");
  // A string_view must not be built from a null pointer, so an unset variable becomes empty text.
  std::string_view extra = extra_env ? extra_env : "";
  while (!extra.empty()) {
    auto comma = extra.find(',');
    auto item = halvo::text::trimmed(extra.substr(0, comma), halvo::text::kLineSpace);
    if (!item.empty()) out.push_back(item);
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last item forever.
    if (comma == std::string_view::npos) break;
    extra.remove_prefix(comma + 1);
  }
  return out;
}

std::string presented_token(const net::Request& req) {
  // A non-empty header settles it, even a wrong one; the query is then not tried.
  if (auto h = req.header(kTokenHeader); h && !h->empty()) return std::string(*h);
  if (auto q = req.query_param("token")) return *q;
  return {};
}

namespace {

bool telegram_proof(const net::Request& req) {
  const std::string& token = config::settings().TELEGRAM_BOT_TOKEN;
  // Without a bot token there is no secret to compare with, so every delivery is refused.
  if (token.empty()) return false;
  const auto presented = req.header(kTelegramSecretHeader);
  if (!presented) return false;
  return security::constant_time_equals(*presented,
                                        integrations::telegram::webhook_secret(token));
}

// A refused delivery is logged at most once a minute per path, never with what it presented.
void log_refusal(const std::string& path) {
  // Called only for paths found in inbound_webhooks, so the map holds at most one entry per row.
  static std::map<std::string, std::chrono::steady_clock::time_point> last;
  const auto now = net::steady_now();
  auto it = last.find(path);
  // A suppressed refusal leaves the stored time alone, so a steady stream still logs: of refusals
  // at 0, 30 and 61 seconds, the first and third are written.
  if (it != last.end() && now - it->second < std::chrono::minutes(1)) return;
  last[path] = now;
  spdlog::warn("Refused a delivery to {}: invalid webhook signature", path);
}

}  // namespace

const std::vector<InboundWebhook>& inbound_webhooks() {
  // Rows with a third member have a proof that needs the body. The table is static, so the
  // pointers inbound_webhook hands out stay valid.
  static const std::vector<InboundWebhook> table = {
      {"/telegram/webhook", telegram_proof},
      {"/twilio-sms/webhook", integrations::twilio::signature_valid, integrations::twilio::signed_at_head},
      {"/twilio-voice/inbound", integrations::twilio::signature_valid, integrations::twilio::signed_at_head},
      {"/twilio-voice/process-speech", integrations::twilio::signature_valid,
       integrations::twilio::signed_at_head},
      {"/bluebubbles/inbound", integrations::bluebubbles::inbound_key_valid},
  };
  return table;
}

const InboundWebhook* inbound_webhook(std::string_view path) {
  for (const auto& w : inbound_webhooks())
    if (w.path == path) return &w;
  return nullptr;
}

bool is_token_exempt(std::string_view path) {
  for (const auto& p : kTokenExemptPaths)
    if (path == p) return true;
  for (const auto& p : kTokenExemptPrefixes)
    if (path.starts_with(p)) return true;
  return false;
}

net::Middleware cors_middleware(std::vector<std::string> origins) {
  return [origins = std::move(origins)](net::Request& req,
                                        const net::Next& next) -> net::awaitable<net::Response> {
    auto origin = req.header("Origin");
    const bool allowed =
        origin && std::find(origins.begin(), origins.end(), *origin) != origins.end();
    auto requested_method = req.header("Access-Control-Request-Method");
    // An OPTIONS request lacking either header is no preflight and goes on to the next layer.
    if (req.method == "OPTIONS" && origin && requested_method) {
      // Preflight: answered here, never reaches the token check.
      std::vector<std::string> failures;
      // Failures are collected rather than stopping at the first, so the body can read "Disallowed
      // CORS origin, headers".
      if (!allowed) failures.emplace_back("origin");
      if (!method_allowed(*requested_method)) failures.emplace_back("method");
      if (auto asked = req.header("Access-Control-Request-Headers")) {
        std::string_view rest = *asked;
        bool ok = true;
        while (!rest.empty()) {
          auto comma = rest.find(',');
          if (!header_allowed(rest.substr(0, comma))) ok = false;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        if (!ok) failures.emplace_back("headers");
      }
      net::Response res;
      res.headers.set("Vary", "Origin");
      res.headers.set("Access-Control-Allow-Methods", kAllowMethods);
      res.headers.set("Access-Control-Max-Age", "600");
      res.headers.set("Access-Control-Allow-Credentials", "true");
      res.headers.set("Access-Control-Allow-Headers", allow_headers_value());
      // The origin is echoed because browsers reject "*" together with credentials. A refused
      // origin gets no such header, which is what makes the browser block it.
      if (allowed) res.headers.set("Access-Control-Allow-Origin", std::string(*origin));
      if (failures.empty()) {
        res.status = 200;
        res.body = "OK";
      } else {
        res.status = 400;
        std::string msg = "Disallowed CORS ";
        for (size_t i = 0; i < failures.size(); ++i) msg += (i ? ", " : "") + failures[i];
        res.body = msg;
      }
      res.headers.set("Content-Type", "text/plain; charset=utf-8");
      co_return res;
    }
    net::Response res = co_await next(req);
    // Added after the inner layers have answered, so a page on an allowed origin can read a 401
    // too.
    if (allowed) {
      res.headers.set("Access-Control-Allow-Origin", std::string(*origin));
      res.headers.set("Access-Control-Allow-Credentials", "true");
      add_vary_origin(res.headers);
    }
    co_return res;
  };
}

namespace {

// The webhook triggers also take the standing secret, which a script or an automation service
// can keep, unlike the per-launch token.
bool webhook_secret_presented(const net::Request& req) {
  if (req.path != "/webhook" && !req.path.starts_with("/webhook/")) return false;
  const std::string secret = automation::env_setting("WEBHOOK_SECRET", "");
  // Otherwise "Bearer " with nothing after it would equal an unset secret.
  if (secret.empty()) return false;
  const auto auth = req.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return false;
  return security::constant_time_equals(auth->substr(7), secret);
}

}  // namespace

bool token_accepted(const net::Request& req, const std::string& token, bool at_head) {
  // Comes before the shortcuts below, so an empty token does not open the webhooks. A row without
  // at_head is judged by its full proof at both points.
  if (const auto* w = inbound_webhook(req.path); w && req.method != "OPTIONS")
    return at_head && w->at_head ? w->at_head(req) : w->proven(req);
  if (req.method == "OPTIONS" || token.empty() || is_token_exempt(req.path)) return true;
  if (webhook_secret_presented(req)) return true;
  return security::constant_time_equals(presented_token(req), token);
}

net::Middleware token_middleware(std::string token) {
  return [token = std::move(token)](net::Request& req,
                                    const net::Next& next) -> net::awaitable<net::Response> {
    // Repeats the head's verdict because a proof made over the body could only be checked for
    // presence there.
    if (!token_accepted(req, token)) {
      if (inbound_webhook(req.path)) {
        log_refusal(req.path);
        co_return net::Response::error(403, kInvalidWebhookDetail);
      }
      co_return net::Response::error(401, kInvalidTokenDetail);
    }
    co_return co_await next(req);
  };
}

net::HeadCheck token_head_check(std::string token) {
  return [token = std::move(token)](const net::Request& req, net::BodyPlan& plan) {
    if (!token_accepted(req, token, true)) {
      plan.skip = true;
    } else if (is_token_exempt(req.path) || inbound_webhook(req.path)) {
      // min keeps a smaller limit the plan already has. This branch goes by path, so sending the
      // token does not lift the cap.
      plan.limit = std::min(plan.limit, kTokenlessBodyLimit);
      plan.to_file = false;
      plan.tokenless = true;
    }
  };
}

void install_host_gate(net::App& app, std::uint16_t port, std::string_view public_url,
                       std::vector<std::string> origins) {
  // Shared ownership lets the stored check keep the gate alive after this function returns.
  auto gate = std::make_shared<net::HostGate>();
  gate->allow_loopback(port);
  if (!public_url.empty()) gate->allow_url(public_url);
  gate->allow_origins(std::move(origins));
  app.set_gate([gate](const net::Request& req) { return gate->check(req); });
}

// Reads only the query because a browser's WebSocket API cannot set request headers. The exempt
// paths are not consulted, so an upgrade on "/" needs the token too.
net::UpgradeGuard websocket_token_guard(std::string token) {
  return [token = std::move(token)](const net::Request& req) -> std::optional<net::Response> {
    if (token.empty()) return std::nullopt;
    auto q = req.query_param("token");
    if (!q || !security::constant_time_equals(*q, token)) {
      return net::Response::error(403, kInvalidTokenDetail);
    }
    return std::nullopt;
  };
}

}  // namespace vexo
