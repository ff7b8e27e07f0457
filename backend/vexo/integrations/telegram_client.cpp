/*
 * Talks to the Telegram Bot API over HTTP and receives messages by long polling. An outgoing call
 * builds a JSON body, a query or a multipart form, sends it, decodes the answer and in most cases
 * turns one without a true "ok" into a TelegramError; reactions and delete_webhook let a refusal
 * pass. start_polling launches poll_loop as a single process-wide task, which fetches updates,
 * stores the offset and then awaits the handler for each message. The offset is kept in a JSON
 * file under the data directory, so a new loop resumes where the last one stopped. The loop also
 * writes the status that polling_status hands out.
 */
#include "vexo/integrations/telegram_client.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/form_data.h"
#include "net/runtime.h"
#include "net/task.h"
#include "net/url.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/llm/pkce.h"
#include "vexo/utils/files.h"
#include "vexo/utils/utf8.h"

namespace vexo::integrations::telegram {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The message signed in webhook_secret. Changing it changes the secret for every token, so a
// webhook registered before would keep sending the old one until set_webhook runs again.
constexpr std::string_view kWebhookProofLabel = "telegram-webhook";

std::string api_base() {
  std::string b = config::settings().TELEGRAM_API_BASE;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::string method_url(const std::string& token, std::string_view method) {
  return api_base() + "/bot" + net::url_encode(token) + "/" + std::string(method);
}

// Drops what exceeds the limit without an error. A caller who needs the whole text delivered has
// to split it beforehand.
std::string cut(std::string_view text) {
  return std::string(utils::utf8_prefix(text, MAX_MESSAGE_LENGTH));
}

// A missing "ok" or one that is not a boolean counts as a refusal, so callers need no separate
// check for malformed answers.
bool answer_ok(const json::object& a) {
  const auto* ok = a.if_contains("ok");
  return ok && ok->is_bool() && ok->as_bool();
}

std::string description_of(const json::object& a) {
  if (const auto* d = a.if_contains("description"); d && d->is_string())
    return std::string(d->as_string());
  return {};
}

// The flood-control wait of a 429 answer, bounded; nothing for any other answer.
std::optional<std::chrono::seconds> flood_wait(const json::object& a) {
  const auto* code = a.if_contains("error_code");
  if (!code || !code->is_int64() || code->as_int64() != 429) return std::nullopt;
  // A 429 without a usable retry_after still waits one second.
  std::int64_t after = 1;
  if (const auto* p = a.if_contains("parameters"); p && p->is_object())
    if (const auto* r = p->as_object().if_contains("retry_after"); r && r->is_int64())
      after = r->as_int64();
  // Negative values become 0 and long ones stop at kFloodWaitMax, so an answer can't park a caller
  // for longer than that.
  return std::chrono::seconds(std::clamp<std::int64_t>(after, 0, kFloodWaitMax.count()));
}

// The HTTP status does not decide anything here: the Bot API describes a refusal in the JSON
// itself, so a 400 with a valid body is returned and judged by its "ok". Only a body that is not a
// JSON object throws.
json::object decode(std::string_view method, const net::ClientResponse& res) {
  json::value v;
  try {
    v = json::parse(res.body);
  } catch (const std::exception&) {
    throw std::runtime_error("Telegram " + std::string(method) +
                             ": undecodable answer (status " + std::to_string(res.status) + ")");
  }
  if (!v.is_object())
    throw std::runtime_error("Telegram " + std::string(method) + ": answer is not an object");
  return std::move(v.as_object());
}

asio::awaitable<json::object> post(const std::string& token, std::string_view method,
                                   const json::object& body, std::chrono::milliseconds timeout) {
  // The token, method and body are held by reference across the await, so they have to live until
  // it completes; callers await the call directly.
  net::ClientRequest req;
  req.method = "POST";
  req.url = method_url(token, method);
  req.headers.set("Content-Type", "application/json");
  req.body = json::serialize(body);
  req.timeout = timeout;
  auto res = co_await net::http_client().fetch(std::move(req));
  co_return decode(method, res);
}

// Posts once more after a flood-control answer, having waited what Telegram asked.
asio::awaitable<json::object> post_paced(const std::string& token, std::string_view method,
                                         const json::object& body,
                                         std::chrono::milliseconds timeout) {
  auto answer = co_await post(token, method, body, timeout);
  if (answer_ok(answer)) co_return answer;
  if (const auto wait = flood_wait(answer)) {
    spdlog::warn("Telegram {}: flood control, retrying in {}s", method, wait->count());
    co_await net::sleep_for(timings().sleep, *wait);
    // The second answer is returned whatever it says. With retry_after 3 the call waits 3 seconds
    // and posts again, and another 429 then goes to the caller as a refusal.
    answer = co_await post(token, method, body, timeout);
  }
  co_return answer;
}

asio::awaitable<json::object> get(const std::string& token, std::string_view method,
                                  const net::QueryItems& query, std::chrono::milliseconds timeout,
                                  net::HttpClient& client) {
  net::ClientRequest req;
  req.url = net::with_query(method_url(token, method), query);
  req.timeout = timeout;
  auto res = co_await client.fetch(std::move(req));
  co_return decode(method, res);
}

// Returns a reference into the settings. Callers copy it into a local, which keeps one token for
// the first request and any repeat of it.
const std::string& require_token() {
  const auto& token = config::settings().TELEGRAM_BOT_TOKEN;
  if (token.empty()) throw std::invalid_argument(std::string(kNoToken));
  return token;
}

bool parse_refusal(const json::object& answer) {
  // Lower-cased first, so the match does not depend on how Telegram capitalises the phrase.
  return halvo::text::ascii_lower(description_of(answer)).find("can't parse") != std::string::npos;
}

// Gives an empty object when "result" is missing or is a plain value such as true; message_id_of
// then yields 0, which is used for log lines only.
json::object result_object(const json::object& answer) {
  if (const auto* r = answer.if_contains("result"); r && r->is_object()) return r->as_object();
  return {};
}

std::int64_t message_id_of(const json::object& m) {
  if (const auto* id = m.if_contains("message_id"); id && id->is_int64()) return id->as_int64();
  return 0;
}

std::filesystem::path offset_file() {
  return config::settings().DATA_DIR / "telegram" / "update-offset.json";
}

// Failures are logged and not thrown, so a full disk does not stop polling. The price is that a
// restart may begin from an older offset and receive updates again.
void store_offset(std::int64_t offset, utils::Sync sync) {
  try {
    const auto path = offset_file();
    std::filesystem::create_directories(path.parent_path());
    utils::write_replacing(path, json::serialize(json::object{{"offset", offset}}), sync);
  } catch (const std::exception& e) {
    spdlog::warn("Could not save Telegram offset: {}", e.what());
  }
}

struct Poller {
  net::Task task;
  PollingStatus status;
};
// The one instance in the process, built on first use. Starting, stopping and status all work on
// it, so there is one tracked loop at a time.
Poller& poller() {
  static Poller p;
  return p;
}

void note_failure(std::string error) {
  auto& st = poller().status;
  // Set by the first failure of a series and left alone by later ones, while last_error follows
  // the newest. A successful poll clears both.
  if (!st.error_since) st.error_since = net::system_now();
  st.last_error = std::move(error);
}

asio::awaitable<void> poll_loop(MessageHandler on_message) {
  // Cancellation reaches the loop as an exception from whatever it is awaiting, so each handler
  // asks this state whether to stop or to treat the exception as an ordinary failure.
  const auto cs = co_await asio::this_coro::cancellation_state;
  std::int64_t offset = load_persisted_offset();
  spdlog::info("Telegram polling started (offset={})", offset);
  std::chrono::seconds backoff = kBackoffStart;
  // A client of its own, so that long polls are not made through the one the other calls share.
  net::HttpClient client;
  for (;;) {
    std::chrono::seconds wait{0};
    try {
      // Read anew in each round, so a changed token is used from the next poll on without a
      // restart.
      const std::string token = config::settings().TELEGRAM_BOT_TOKEN;
      // Telegram treats updates below the requested offset as confirmed and does not deliver them
      // again.
      const net::QueryItems query{{"offset", std::to_string(offset)},
                                  {"timeout", std::to_string(POLL_TIMEOUT)},
                                  {"allowed_updates", "[\"message\"]"}};
      auto answer = co_await get(token, "getUpdates", query, kPollClientTimeout, client);
      if (!answer_ok(answer)) {
        const auto description = description_of(answer);
        spdlog::warn("Telegram getUpdates failed: {}",
                     description.empty() ? json::serialize(answer) : description);
        note_failure("getUpdates failed: " + (description.empty() ? json::serialize(answer) : description));
        // The longer of the two waits applies: with a backoff of 4 s and a retry_after of 10 s the
        // loop sleeps 10 s, and the backoff then doubles to 8 s, or to its cap if that is lower.
        wait = std::max(backoff, flood_wait(answer).value_or(0s));
        backoff = std::min(backoff * 2, kBackoffMax);
      } else {
        backoff = kBackoffStart;
        poller().status = {};
        json::array updates;
        if (const auto* r = answer.if_contains("result"); r && r->is_array()) updates = r->as_array();
        for (auto& u : updates) {
          if (!u.is_object()) continue;
          auto& update = u.as_object();
          // The next offset is one past this update: id 41 gives 42. An update without an integer
          // id leaves the offset as it was.
          if (const auto* id = update.if_contains("update_id"); id && id->is_int64())
            offset = id->as_int64() + 1;
          // Saved before the update is handled; not synced to the disk, which would add a
          // disk flush to every message's reply: a restart reads the new file all the same, and
          // after a crash of the machine the start-up's deleteWebhook drops what was pending.
          co_await net::offload([offset] { store_offset(offset, utils::Sync::visible); });
          // Checked after the offset is saved, so an update without a message is passed over once
          // and not fetched again.
          auto* message = update.if_contains("message");
          if (!message || !message->is_object()) continue;
          json::object m = message->as_object();
          try {
            // Messages are handled strictly one after another, and the next poll waits for the
            // last of them.
            co_await on_message(std::move(m));
          } catch (const std::exception& e) {
            // A cancelled handler must end the loop, so the exception goes on to the outer
            // handlers, which break. Any other is logged, and the message is not retried since its
            // offset is already stored.
            if (net::cancelled(cs)) throw;
            spdlog::error("Telegram message handler error: {}", e.what());
          }
        }
      }
    } catch (const net::ClientError& e) {
      if (net::cancelled(cs)) break;
      // A timeout is the normal end of a long poll with no news: the wait stays 0, the status is
      // untouched and the next poll starts at once.
      if (!e.timed_out) {
        spdlog::warn("Telegram polling error: {}", e.what());
        note_failure(e.what());
        wait = backoff;
        backoff = std::min(backoff * 2, kBackoffMax);
      }
    } catch (const std::exception& e) {
      if (net::cancelled(cs)) break;
      spdlog::warn("Telegram polling error: {}", e.what());
      note_failure(e.what());
      wait = backoff;
      backoff = std::min(backoff * 2, kBackoffMax);
    }
    // The handlers above only set the wait, because C++ does not allow co_await inside a catch
    // block.
    if (wait > 0s) {
      try {
        co_await net::sleep_for(timings().sleep, wait);
      } catch (const std::exception&) {
        if (net::cancelled(cs)) break;
        throw;
      }
    }
    if (net::cancelled(cs)) break;
  }
  spdlog::info("Telegram polling stopped (offset={})", offset);
  // Every break ends up here, so a cancelled loop still records its position. The call does not
  // await anything, so the pending cancellation can't interrupt it.
  save_persisted_offset(offset);
}

}  // namespace

// Returns a mutable reference, and the sleep function is looked up at each wait, so a replacement
// takes effect without restarting anything.
Timings& timings() {
  static Timings t;
  return t;
}

// The base class is initialised first and serialises the answer while it is intact; only then is
// it moved into the member.
TelegramError::TelegramError(std::string method, json::object answer)
    : std::runtime_error("Telegram " + method + " failed: " + json::serialize(answer)),
      answer_(std::move(answer)) {}

std::string TelegramError::description() const { return description_of(answer_); }

asio::awaitable<json::object> send_telegram_message(std::string chat_id, std::string text,
                                                    std::string parse_mode) {
  const std::string token = require_token();
  json::object body{{"chat_id", chat_id}, {"text", cut(text)}};
  if (!parse_mode.empty()) body["parse_mode"] = parse_mode;
  auto answer = co_await post_paced(token, "sendMessage", body, kSendTimeout);
  // Any refusal of a formatted message leads to a second try as plain text, not just a parse error
  // as with drafts and edits. As each try may repeat after flood control, one call can post up to
  // four times.
  if (!answer_ok(answer) && !parse_mode.empty()) {
    body.erase("parse_mode");
    answer = co_await post_paced(token, "sendMessage", body, kSendTimeout);
  }
  if (!answer_ok(answer)) throw TelegramError("sendMessage", std::move(answer));
  auto result = result_object(answer);
  spdlog::info("Telegram message sent to chat {} (message_id={})", chat_id, message_id_of(result));
  co_return result;
}

asio::awaitable<bool> send_message_draft(std::string chat_id, std::int64_t draft_id,
                                         std::string text, std::string parse_mode) {
  const std::string token = require_token();
  json::object body{{"chat_id", chat_id}, {"draft_id", draft_id}, {"text", cut(text)}};
  if (!parse_mode.empty()) body["parse_mode"] = parse_mode;
  auto answer = co_await post_paced(token, "sendMessageDraft", body, kSendTimeout);
  // Dropping the formatting helps only if Telegram could not parse it; for other refusals, such as
  // an unknown chat, the same answer would come back.
  if (!answer_ok(answer) && !parse_mode.empty() && parse_refusal(answer)) {
    body.erase("parse_mode");
    answer = co_await post_paced(token, "sendMessageDraft", body, kSendTimeout);
  }
  if (!answer_ok(answer)) throw TelegramError("sendMessageDraft", std::move(answer));
  co_return true;
}

asio::awaitable<json::object> edit_message_text(std::string chat_id, std::int64_t message_id,
                                                std::string text, std::string parse_mode) {
  const std::string token = config::settings().TELEGRAM_BOT_TOKEN;
  json::object body{{"chat_id", chat_id}, {"message_id", message_id}, {"text", cut(text)}};
  if (!parse_mode.empty()) body["parse_mode"] = parse_mode;
  auto answer = co_await post_paced(token, "editMessageText", body, kSendTimeout);
  if (!answer_ok(answer) && !parse_mode.empty() && parse_refusal(answer)) {
    body.erase("parse_mode");
    answer = co_await post_paced(token, "editMessageText", body, kSendTimeout);
  }
  if (!answer_ok(answer)) {
    // The message already shows this text, so the edit counts as done. The caller then gets an
    // object with just the message id.
    if (description_of(answer).find("message is not modified") != std::string::npos)
      co_return json::object{{"message_id", message_id}};
    throw TelegramError("editMessageText", std::move(answer));
  }
  // For some edits Telegram answers with true in place of a message; the id passed in is then
  // returned in an object of the same shape.
  if (const auto* r = answer.if_contains("result"); r && r->is_object()) co_return r->as_object();
  co_return json::object{{"message_id", message_id}};
}

// A reaction is a mere extra: exceptions are logged at debug level, and the answer is not
// examined, so the caller's work goes on either way.
asio::awaitable<void> set_message_reaction(std::string chat_id, std::int64_t message_id,
                                           std::string emoji) {
  try {
    json::array reaction;
    reaction.push_back(json::object{{"type", "emoji"}, {"emoji", emoji}});
    const json::object body{{"chat_id", chat_id}, {"message_id", message_id}, {"reaction", reaction}};
    co_await post(config::settings().TELEGRAM_BOT_TOKEN, "setMessageReaction", body,
                  kReactionTimeout);
  } catch (const std::exception& e) {
    spdlog::debug("Telegram setMessageReaction failed: {}", e.what());
  }
}

asio::awaitable<void> remove_message_reaction(std::string chat_id, std::int64_t message_id) {
  try {
    // The request replaces the bot's reactions on the message, so an empty list removes them.
    const json::object body{
        {"chat_id", chat_id}, {"message_id", message_id}, {"reaction", json::array()}};
    co_await post(config::settings().TELEGRAM_BOT_TOKEN, "setMessageReaction", body,
                  kReactionTimeout);
  } catch (const std::exception& e) {
    spdlog::debug("Telegram setMessageReaction failed: {}", e.what());
  }
}

asio::awaitable<json::object> get_bot_info(std::optional<std::string> token) {
  // A token passed in takes precedence over the configured one, so a token can be tried before it
  // is saved.
  const std::string t = token ? *token : config::settings().TELEGRAM_BOT_TOKEN;
  const net::QueryItems none;
  auto answer = co_await get(t, "getMe", none, kControlTimeout, net::http_client());
  if (!answer_ok(answer)) throw TelegramError("getMe", std::move(answer));
  co_return result_object(answer);
}

asio::awaitable<json::object> set_webhook(std::string url) {
  const std::string token = config::settings().TELEGRAM_BOT_TOKEN;
  json::array allowed;
  allowed.emplace_back("message");
  // Telegram repeats secret_token in a header of its webhook requests, where a receiver can
  // compare it with webhook_secret for the same token.
  const json::object body{
      {"url", url}, {"allowed_updates", allowed}, {"secret_token", webhook_secret(token)}};
  auto answer = co_await post(token, "setWebhook", body, kControlTimeout);
  if (!answer_ok(answer)) throw TelegramError("setWebhook", std::move(answer));
  co_return answer;
}

// Also discards the updates still waiting at Telegram. A refusal does not throw; the answer is
// returned as it came, and the caller has to look at its "ok".
asio::awaitable<json::value> delete_webhook() {
  const json::object body{{"drop_pending_updates", true}};
  auto answer = co_await post(config::settings().TELEGRAM_BOT_TOKEN, "deleteWebhook", body,
                              kControlTimeout);
  co_return json::value(std::move(answer));
}

asio::awaitable<std::string> get_file(std::string file_id) {
  const std::string token = config::settings().TELEGRAM_BOT_TOKEN;
  const net::QueryItems query{{"file_id", file_id}};
  auto answer = co_await get(token, "getFile", query, kFileTimeout, net::http_client());
  if (!answer_ok(answer)) throw TelegramError("getFile", std::move(answer));
  std::string path;
  const json::object result = result_object(answer);
  if (const auto* p = result.if_contains("file_path"); p && p->is_string())
    path = std::string(p->as_string());
  // An accepted answer without a path is an error too. The result above is a copy, so the answer
  // is still whole when it moves into the exception.
  if (path.empty()) throw TelegramError("getFile", std::move(answer));
  std::string encoded;
  // Encodes each segment but keeps the slashes between them. For "photos/a b.jpg" the slash is at
  // 6, so "photos" is encoded, start becomes 7, and the rest follows after a "/". The <= lets a
  // path ending in a slash keep it, and start > 0 does the same for a leading one.
  for (std::size_t start = 0; start <= path.size();) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    if (!encoded.empty() || start > 0) encoded += '/';
    encoded += net::url_encode(std::string_view(path).substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  net::ClientRequest req;
  req.url = api_base() + "/file/bot" + net::url_encode(token) + "/" + encoded;
  req.timeout = kFileTimeout;
  auto res = co_await net::http_client().fetch(std::move(req));
  // The download returns raw file bytes and not a JSON answer, so here the HTTP status decides.
  if (!res.ok()) throw net::HttpError(res.status, "Telegram file download failed");
  co_return std::move(res.body);
}

// Posts a multipart form of one file to a Bot API method; the sent message.
static asio::awaitable<json::object> send_file_form(const std::string& token, const char* method,
                                                    std::vector<net::FormPart> parts) {
  // Uploads do not go through post_paced: a 429 surfaces as a TelegramError without a wait or a
  // second try.
  auto form = net::encode_form(parts);
  net::ClientRequest req;
  req.method = "POST";
  req.url = method_url(token, method);
  req.headers.set("Content-Type", form.content_type);
  req.body = std::move(form.body);
  req.timeout = kFileTimeout;
  auto res = co_await net::http_client().fetch(std::move(req));
  auto answer = decode(method, res);
  if (!answer_ok(answer)) throw TelegramError(method, std::move(answer));
  co_return result_object(answer);
}

asio::awaitable<json::object> send_telegram_document(std::string chat_id, std::string filename,
                                                     std::string mimetype, std::string bytes,
                                                     std::string caption) {
  const std::string token = require_token();
  std::vector<net::FormPart> parts{{"chat_id", std::nullopt, "", chat_id}};
  if (!caption.empty())
    parts.push_back({"caption", std::nullopt, "", std::string(utils::utf8_prefix(caption, 1024))});
  parts.push_back({"document", std::move(filename), std::move(mimetype), std::move(bytes)});
  auto result = co_await send_file_form(token, "sendDocument", std::move(parts));
  spdlog::info("Telegram document sent to chat {} (message_id={})", chat_id, message_id_of(result));
  co_return result;
}

asio::awaitable<json::object> send_telegram_voice(std::string chat_id, std::string audio_base64) {
  const std::string token = require_token();
  // Decoded before the form is built, so bad input fails with invalid_argument and no request is
  // made.
  auto decoded = llm::base64_decode(audio_base64);
  if (!decoded) throw std::invalid_argument("audio_base64 is not Base64");
  std::vector<net::FormPart> parts{{"chat_id", std::nullopt, "", chat_id},
                                   {"voice", std::string("voice.ogg"), "audio/ogg", std::move(*decoded)}};
  auto result = co_await send_file_form(token, "sendVoice", std::move(parts));
  spdlog::info("Telegram voice sent to chat {} (message_id={})", chat_id, message_id_of(result));
  co_return result;
}

asio::awaitable<std::optional<json::object>> notify_via_telegram(std::string body) {
  const std::string chat = config::settings().TELEGRAM_CHAT_ID;
  // Having no linked chat is a normal state and gives nullopt. Once a chat is set, errors from
  // sending do reach the caller.
  if (chat.empty()) {
    spdlog::debug("Telegram notification skipped: no linked chat");
    co_return std::nullopt;
  }
  co_return co_await send_telegram_message(chat, std::move(body));
}

// HMAC-SHA256 of the fixed label with the bot token as key. The same token gives the same secret,
// so it need not be stored, and a new token changes it. An empty token gives an empty string,
// which means there is no secret.
std::string webhook_secret(std::string_view bot_token) {
  if (bot_token.empty()) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), bot_token.data(), static_cast<int>(bot_token.size()),
       reinterpret_cast<const unsigned char*>(kWebhookProofLabel.data()), kWebhookProofLabel.size(),
       mac, &len);
  return llm::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Falls back to 0 when the file is missing, unreadable or without an offset; Telegram then starts
// from the earliest update it still holds. Content of the wrong type throws inside the try and
// ends the same way.
std::int64_t load_persisted_offset() {
  const auto path = offset_file();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return 0;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::parse(ss.str());
    const auto* o = v.as_object().if_contains("offset");
    if (!o) return 0;
    return o->to_number<std::int64_t>();
  } catch (const std::exception& e) {
    spdlog::warn("Could not load Telegram offset: {}", e.what());
    return 0;
  }
}

void save_persisted_offset(std::int64_t offset) { store_offset(offset, utils::Sync::durable); }

// Replaces a running loop and does not add a second one. The status is cleared so that errors of
// the previous loop are not shown for the new one.
void start_polling(MessageHandler on_message) {
  auto& p = poller();
  if (p.task.running()) p.task.cancel();
  p.status = {};
  p.task = net::Task::start("telegram_polling", poll_loop(std::move(on_message)));
}

// Requests the end and returns without waiting for it, so the loop may still be saving its offset
// afterwards. stop_polling_within is the variant that waits.
void stop_polling() {
  auto& p = poller();
  if (p.task.running()) p.task.cancel();
  p.task = {};
}

bool polling_running() { return poller().task.running(); }

asio::awaitable<bool> stop_polling_within(std::chrono::milliseconds limit) {
  // Keeps its own handle, so the wait concerns this loop even if the shared one is replaced
  // meanwhile.
  auto task = poller().task;
  if (!task.running()) co_return true;
  task.cancel();
  const bool ended = co_await task.wait(limit);
  poller().task = {};
  // True if the loop ended within the limit, false if the time ran out first; the shared handle is
  // cleared in both cases.
  co_return ended;
}

// A live reference: its content changes with later polls, so a caller who wants a snapshot has to
// copy it.
const PollingStatus& polling_status() { return poller().status; }

}  // namespace vexo::integrations::telegram
