// The Discord client of the user's bot: the few REST calls of API v10 the system needs (the bot's
// identity, sending, editing, reactions) and the one gateway connection (v10, JSON) that hands
// every message created in a channel the bot sees, and not written by a bot, to a handler.
//
// The gateway keeps reading while a message is handled: MESSAGE_CREATEs wait in arrival order
// for one handler task (at most 256; more are dropped with a warning), so heartbeat requests and
// acknowledgements are seen during a long reply. Where Discord is reached are the environment or
// env-file settings DISCORD_API_BASE ("https://discord.com", the REST API under /api/v10) and
// DISCORD_GATEWAY_URL ("wss://gateway.discord.gg"). Thread: the loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "net/sleep.h"

namespace vexo::integrations::discord {

inline constexpr std::size_t MAX_MESSAGE_LENGTH = 2000;
inline constexpr int GATEWAY_INTENTS = 37377;  // GUILDS, GUILD_MESSAGES, DIRECT_MESSAGES, MESSAGE_CONTENT
inline constexpr std::size_t kHandlerQueueLimit = 256;
inline constexpr std::string_view kDefaultReaction = "\xF0\x9F\x91\x80";  // 👀

// Every wait of the client (back-off, rate-limit retries, heartbeats) goes through this sleep;
// tests step it.
struct DiscordTimings {
  net::SleepFn sleep;
};
DiscordTimings& timings();

// A snowflake as Discord writes ids: 1 to 20 digits.
bool is_snowflake(std::string_view id);

// GET /users/@me with `token` (default the stored one); throws DiscordError on a refusal.
boost::asio::awaitable<boost::json::object> get_bot_info(std::optional<std::string> token = {});
// POST /channels/{id}/messages {"content": first 2000 characters}; the created Message. A 429
// is retried once after its retry_after (at most 30 s). Throws std::invalid_argument
// "DISCORD_BOT_TOKEN not configured" or "Invalid Discord id: {id}", DiscordError on a refusal.
boost::asio::awaitable<boost::json::object> send_discord_message(std::string channel_id,
                                                                 std::string content);
// The same with one file: multipart `payload_json` and `files[0]`.
boost::asio::awaitable<boost::json::object> send_discord_file(std::string channel_id,
                                                              std::string content,
                                                              std::string filename,
                                                              std::string mimetype,
                                                              std::string bytes);
// PATCH /channels/{id}/messages/{message id}; the edited Message.
boost::asio::awaitable<boost::json::object> edit_discord_message(std::string channel_id,
                                                                 std::string message_id,
                                                                 std::string content);
// PUT / DELETE …/reactions/{emoji}/@me; failures are logged at debug level and swallowed.
boost::asio::awaitable<void> add_reaction(std::string channel_id, std::string message_id,
                                          std::string emoji = std::string(kDefaultReaction));
boost::asio::awaitable<void> remove_reaction(std::string channel_id, std::string message_id,
                                             std::string emoji = std::string(kDefaultReaction));

// A refused REST call: "Discord API error {status}: {Discord's message}".
class DiscordError : public std::runtime_error {
 public:
  DiscordError(int status, std::string message, std::int64_t code);
  int status() const { return status_; }
  std::int64_t code() const { return code_; }
  const std::string& discord_message() const { return message_; }

 private:
  int status_;
  std::string message_;
  std::int64_t code_;
};

using MessageHandler = std::function<boost::asio::awaitable<void>(boost::json::object)>;

// Starts the gateway task with `on_message` (a running one is cancelled first).
void start_gateway(MessageHandler on_message);
// Ends the gateway (its connection closed with 1000) and its handler task.
void stop_gateway();
bool gateway_running();

}  // namespace vexo::integrations::discord
