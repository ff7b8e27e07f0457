// The two layers in front of every route: CORS (outermost, HTTP only) and the per-launch token
// check (HTTP requests and WebSocket upgrades).
#pragma once

#include "net/app.h"
#include "net/host_gate.h"

#include <functional>
#include <string>
#include <vector>

namespace vexo {

// Paths compared exactly, and prefixes, that pass without the token.
extern const std::vector<std::string> kTokenExemptPaths;
extern const std::vector<std::string> kTokenExemptPrefixes;
inline constexpr const char* kTokenHeader = "X-Halvo-Zadaz-Token";
inline constexpr const char* kInvalidTokenDetail = "Invalid or missing backend token";

// The desktop origins, the interface's development server, then each entry of
// HALVO_PHONE_EXTRA_CORS_ORIGIN (comma-separated, trimmed, empty entries dropped).
std::vector<std::string> cors_origins(const char* extra_env);

// Where the request's token comes from: the header, or when absent or empty the `token` query
// parameter; empty text when neither is there.
std::string presented_token(const net::Request& req);

bool is_token_exempt(std::string_view path);

// The inbound webhooks: paths that outside platforms post to. They need no per-launch token
// and the token alone does not pass them: each needs its platform's own proof, checked in
// constant time, from the request's head before the body is read; a proof made over the body
// (Twilio's) is required at the head to be present and checked whole once the body is read.
struct InboundWebhook {
  std::string path;
  std::function<bool(const net::Request&)> proven;
  // What the head must show when `proven` needs the body; none: `proven` decides at the head.
  std::function<bool(const net::Request&)> at_head = nullptr;
};
const std::vector<InboundWebhook>& inbound_webhooks();
// The row of `path`, or nothing.
const InboundWebhook* inbound_webhook(std::string_view path);
inline constexpr const char* kInvalidWebhookDetail = "Invalid webhook signature";
inline constexpr const char* kTelegramSecretHeader = "X-Telegram-Bot-Api-Secret-Token";

// Whether the request may pass the token check: an inbound webhook only with its proof;
// otherwise OPTIONS, no token configured, an exempt path, or the right token (header, else the
// `token` query parameter), or on the webhook triggers the bearer WEBHOOK_SECRET. What
// token_middleware and the head check (`at_head`) both decide by.
bool token_accepted(const net::Request& req, const std::string& token, bool at_head = false);

// The body limit of the routes that need no token: their bodies are small, and anyone on the
// machine may send them.
inline constexpr std::size_t kTokenlessBodyLimit = 64u << 10;

// Decides from a request's head, before its body is read: a request the token check refuses is
// answered without reading its body; one to a tokenless route reads at most
// kTokenlessBodyLimit, as a tokenless request (net::BodyPlan::tokenless).
net::HeadCheck token_head_check(std::string token);

// The Host and Origin gate of the backend listening on `port`: our loop-back authorities, the
// host of `public_url` when it is set (the messaging webhooks arrive through it), and the CORS
// origins for WebSocket upgrades. Installed on `app` as its gate.
void install_host_gate(net::App& app, std::uint16_t port, std::string_view public_url,
                       std::vector<std::string> origins);

net::Middleware cors_middleware(std::vector<std::string> origins);
// `token` empty turns the check off.
net::Middleware token_middleware(std::string token);
net::UpgradeGuard websocket_token_guard(std::string token);

}  // namespace vexo
