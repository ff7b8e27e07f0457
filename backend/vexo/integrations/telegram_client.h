// The client of the Telegram Bot API for the user's own bot: one operation per method the
// assistant uses, the long-polling loop that hands each received message to a handler, and the
// file that remembers where polling stopped.
//
// The bot token travels in every method path (the Bot API requires it), percent-encoded as one
// path segment; addresses are never logged. Thread: the loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "net/sleep.h"

namespace vexo::integrations::telegram {

inline constexpr std::size_t MAX_MESSAGE_LENGTH = 4096;
inline constexpr int POLL_TIMEOUT = 30;
inline constexpr std::chrono::seconds kBackoffStart{5};
inline constexpr std::chrono::seconds kBackoffMax{120};
// The longest wait a flood-control answer (429 `retry_after`) is honoured for.
inline constexpr std::chrono::seconds kFloodWaitMax{30};
inline constexpr std::chrono::seconds kSendTimeout{15};
inline constexpr std::chrono::seconds kReactionTimeout{5};
inline constexpr std::chrono::seconds kControlTimeout{10};
inline constexpr std::chrono::seconds kFileTimeout{30};
inline constexpr std::chrono::seconds kPollClientTimeout{POLL_TIMEOUT + 15};
inline constexpr std::string_view kDefaultParseMode = "Markdown";
inline constexpr std::string_view kNoToken = "TELEGRAM_BOT_TOKEN not configured";

// Every wait of the client (back-offs, flood waits) goes through this sleep; tests step it.
struct Timings {
  net::SleepFn sleep;
};
Timings& timings();

// A refusal of the Bot API: "Telegram <method> failed: <answer as JSON>".
class TelegramError : public std::runtime_error {
 public:
  TelegramError(std::string method, boost::json::object answer);
  const boost::json::object& answer() const { return answer_; }
  std::string description() const;

 private:
  boost::json::object answer_;
};

// The sent Message. Throws std::invalid_argument without a token, TelegramError when still
// refused after the plain-text retry.
boost::asio::awaitable<boost::json::object> send_telegram_message(
    std::string chat_id, std::string text, std::string parse_mode = std::string(kDefaultParseMode));
boost::asio::awaitable<bool> send_message_draft(
    std::string chat_id, std::int64_t draft_id, std::string text,
    std::string parse_mode = std::string(kDefaultParseMode));
// The edited Message, or {message_id} when the answer has none or the text was unchanged.
boost::asio::awaitable<boost::json::object> edit_message_text(
    std::string chat_id, std::int64_t message_id, std::string text,
    std::string parse_mode = std::string(kDefaultParseMode));
// Never throw; failures are logged at debug level.
boost::asio::awaitable<void> set_message_reaction(std::string chat_id, std::int64_t message_id,
                                                  std::string emoji = "\xF0\x9F\x91\x80");
boost::asio::awaitable<void> remove_message_reaction(std::string chat_id, std::int64_t message_id);
// The bot User of the stored token, or of `token` when given.
boost::asio::awaitable<boost::json::object> get_bot_info(std::optional<std::string> token = {});
// Registers `url` for message updates with the webhook proof of the current token.
boost::asio::awaitable<boost::json::object> set_webhook(std::string url);
boost::asio::awaitable<boost::json::value> delete_webhook();
// The file's bytes.
boost::asio::awaitable<std::string> get_file(std::string file_id);
// sendDocument: the file as a multipart part, `caption` (cut to 1024 characters) beside it; the
// sent message. Raises TelegramError when the reply is not ok.
boost::asio::awaitable<boost::json::object> send_telegram_document(std::string chat_id,
                                                                   std::string filename,
                                                                   std::string mimetype,
                                                                   std::string bytes,
                                                                   std::string caption);
boost::asio::awaitable<boost::json::object> send_telegram_voice(std::string chat_id,
                                                                std::string audio_base64);
// Sends `body` to the linked chat; nothing when no chat is linked.
boost::asio::awaitable<std::optional<boost::json::object>> notify_via_telegram(std::string body);

// The proof Telegram sends with each webhook delivery (X-Telegram-Bot-Api-Secret-Token):
// base64url(HMAC-SHA256(key = the bot token, "telegram-webhook")), 43 characters. Empty for an
// empty token.
std::string webhook_secret(std::string_view bot_token);

// DATA_DIR/telegram/update-offset.json.
std::int64_t load_persisted_offset();
void save_persisted_offset(std::int64_t offset);

using MessageHandler = std::function<boost::asio::awaitable<void>(boost::json::object)>;

// Starts the polling loop (cancelling one that runs). It never stops by itself.
void start_polling(MessageHandler on_message);
void stop_polling();
bool polling_running();
// Stops the loop within `limit` (its in-flight request is cancelled); true when it ended.
boost::asio::awaitable<bool> stop_polling_within(std::chrono::milliseconds limit);

// The last unsuccessful polling round, cleared by a successful one.
struct PollingStatus {
  std::string last_error;
  std::optional<std::chrono::system_clock::time_point> error_since;
};
const PollingStatus& polling_status();

}  // namespace vexo::integrations::telegram
