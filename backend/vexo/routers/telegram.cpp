// The Telegram routes: connect the user's bot, inspect and disconnect it, and the webhook that
// Telegram delivers updates to (its proof is checked by the token middleware's webhook table).
#include <chrono>
#include <deque>
#include <unordered_set>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/runtime.h"
#include "net/task.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/config/env_file.h"
#include "vexo/config/settings.h"
#include "vexo/integrations/telegram_client.h"
#include "vexo/routers/channel_settings.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/telegram_inbound.h"

namespace vexo::routers {

namespace json = boost::json;
namespace tg = integrations::telegram;

namespace {

// Telegram repeats a delivery it thinks failed; the last ids seen are answered without work.
constexpr std::size_t kRememberedUpdates = 1000;

// Remembers a bounded number of ids. The set answers the lookup and the queue keeps the order of
// arrival; both must hold the same ids, so each insert and each removal touches both.
struct SeenUpdates {
  std::deque<std::int64_t> order;
  std::unordered_set<std::int64_t> ids;
  // True when `id` was already seen; remembers it otherwise.
  bool repeat(std::int64_t id) {
    // A repeated id keeps its old place in the queue, so ids are forgotten by first arrival and
    // not by last sight.
    if (ids.contains(id)) return true;
    ids.insert(id);
    order.push_back(id);
    // Insert first, then trim: the 1001st new id pushes the count over 1000 and the oldest one
    // leaves both containers.
    if (order.size() > kRememberedUpdates) {
      ids.erase(order.front());
      order.pop_front();
    }
    return false;
  }
};
// One instance for the process, kept in memory only, so the ids are forgotten at a restart.
SeenUpdates& seen_updates() {
  static SeenUpdates s;
  return s;
}

// Drops the fraction of a second and formats in UTC, which the fixed Z at the end promises. A
// four-digit year gives 20 characters, such as 2024-01-31T08:05:09Z, well within the buffer.
std::string iso_utc(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

net::Router telegram_router() {
  net::Router r("/telegram");

  r.post("/webhook", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::value update = req.json();
    const json::object empty;
    // An update that is not an object is read as an empty one and falls through to the plain
    // acknowledgement. The reference points into the parsed update, which must stay alive until
    // the message has been handed on.
    const auto& u = update.is_object() ? update.as_object() : empty;
    // The id is remembered before the message is handled, so a second delivery is acknowledged
    // even while the first is still being worked on. An update without an integer id skips this
    // check.
    if (const auto* id = u.if_contains("update_id"); id && id->is_int64())
      if (seen_updates().repeat(id->as_int64())) co_return net::Response::json({{"ok", true}});
    const auto* message = u.if_contains("message");
    // Updates of other kinds are acknowledged too, because Telegram sends an update again when it
    // gets no success status.
    if (!message || !message->is_object()) co_return net::Response::json({{"ok", true}});
    // Waits only for the linking or ignoring of the chat; the agent run goes on in the background,
    // so Telegram is not kept waiting for the reply.
    co_await take_webhook_message(message->as_object());
    co_return net::Response::json({{"ok", true}});
  });

  r.post("/set-webhook", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"url", net::FieldType::String, true}});
    const std::string url(body.at("url").as_string());
    if (url.empty()) co_return net::Response::json({{"error", "url is required"}});
    auto answer = co_await tg::set_webhook(url);
    co_return net::Response::json(answer);
  });

  r.post("/set-bot-token", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"token", net::FieldType::String, true}});
    const std::string token(halvo::text::trimmed(std::string_view(body.at("token").as_string())));
    if (token.empty()) co_return net::Response::json({{"error", "token is required"}});
    json::object bot;
    std::string error;
    try {
      // The new token is passed in explicitly and tried before anything is stored, so a bad one
      // leaves the current bot's settings untouched.
      bot = co_await tg::get_bot_info(token);
    } catch (const tg::TelegramError& e) {
      const auto d = e.description();
      error = "Invalid token: " + (d.empty() ? std::string("unknown error") : d);
    } catch (const std::exception& e) {
      error = std::string("Could not validate token: ") + e.what();
    }
    // The text doubles as the failure flag: both handlers put a fixed prefix before the reason, so
    // it is never empty after a failure.
    if (!error.empty()) co_return net::Response::json({{"error", error}});
    // The live setting changes before the webhook and polling calls below, which are not handed
    // the token themselves.
    config::settings().TELEGRAM_BOT_TOKEN = token;
    co_await store_channel_setting("TELEGRAM_BOT_TOKEN", token, false);
    // Without a public address Telegram cannot deliver to the webhook, so messages are polled.
    // Telegram refuses polling while a webhook is set, hence the deletion first; if it fails, that
    // is logged and polling starts all the same. With a public address this route registers
    // nothing, as /set-webhook does that.
    if (config::settings().BACKEND_PUBLIC_URL.empty()) {
      co_await net::warn_on_failure("Telegram deleteWebhook failed", []() -> net::awaitable<void> {
        co_await tg::delete_webhook();
      }());
      tg::start_polling(handle_polling_message);
    }
    std::string name;
    if (const auto* u = bot.if_contains("username"); u && u->is_string()) name = u->as_string();
    spdlog::info("Telegram bot @{} connected", name);
    co_return net::Response::json({{"ok", true}, {"bot", bot}});
  });

  r.post("/disconnect", [](net::Request&) -> net::awaitable<net::Response> {
    // Polling stops before the token is cleared. The chat id goes too, and with it empty the next
    // private chat to write links itself.
    tg::stop_polling();
    config::settings().TELEGRAM_BOT_TOKEN.clear();
    config::settings().TELEGRAM_CHAT_ID.clear();
    co_await store_channel_setting("TELEGRAM_BOT_TOKEN", "", true);
    co_await store_channel_setting("TELEGRAM_CHAT_ID", "", true);
    spdlog::info("Telegram disconnected");
    co_return net::Response::json({{"ok", true}});
  });

  r.get("/status", [](net::Request&) -> net::awaitable<net::Response> {
    const auto& s = config::settings();
    // Without a token the answer comes straight from the settings, with no call to Telegram.
    if (s.TELEGRAM_BOT_TOKEN.empty())
      co_return net::Response::json({{"configured", false},
                                     {"connected", false},
                                     {"bot", nullptr},
                                     {"chat_id", nullptr},
                                     {"mode", nullptr}});
    // The same test that decides in /set-bot-token whether polling starts, so the two must change
    // together.
    const std::string mode = s.BACKEND_PUBLIC_URL.empty() ? "polling" : "webhook";
    json::object out;
    std::string error;
    try {
      json::object bot = co_await tg::get_bot_info();
      json::value chat = nullptr;
      if (!config::settings().TELEGRAM_CHAT_ID.empty()) chat = json::string(config::settings().TELEGRAM_CHAT_ID);
      out = {{"configured", true}, {"connected", true}, {"bot", bot}, {"chat_id", chat}, {"mode", mode}};
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A token that is set but cannot be verified is reported as configured and not connected, with
    // the reason in place of the bot.
    if (!error.empty()) {
      spdlog::warn("Telegram status: {}", error);
      out = {{"configured", true}, {"connected", false}, {"error", error}, {"chat_id", nullptr}, {"mode", mode}};
    }
    // Added to both outcomes, since polling can have an error of its own while the bot lookup
    // succeeds.
    const auto& polling = tg::polling_status();
    out["polling_error"] = polling.last_error.empty() ? json::value(nullptr) : json::value(polling.last_error);
    out["polling_error_since"] =
        polling.error_since ? json::value(iso_utc(*polling.error_since)) : json::value(nullptr);
    co_return net::Response::json(out);
  });

  return r;
}

}  // namespace vexo::routers
