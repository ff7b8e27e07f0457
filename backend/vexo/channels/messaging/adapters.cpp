/*
 * Sends outgoing messages through Telegram, Twilio SMS, Discord and iMessage behind one
 * MessageChannel interface. A send settles the recipient, takes an attachment out of the metadata
 * where the channel supports it, awaits the service and returns the identifiers as JSON. Settings
 * are read at each call and the channels hold no state of their own. Missing recipients on the
 * channels with a default, and attachments on SMS, throw std::invalid_argument before anything is
 * sent. SMS builds its HTTP request here; the others go through their integration clients.
 */
#include "vexo/channels/messaging/adapters.h"

#include <stdexcept>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/url.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/channels/messaging/attachment.h"
#include "vexo/integrations/bluebubbles_client.h"
#include "vexo/integrations/discord_client.h"
#include "vexo/integrations/telegram_client.h"
#include "vexo/integrations/twilio.h"
#include "vexo/llm/pkce.h"
#include "vexo/llm/proxy.h"
#include "vexo/utils/utf8.h"

namespace vexo::messaging {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kSmsTimeout{15};

class TelegramChannel : public MessageChannel {
 public:
  std::string channel_id() const override { return "telegram"; }
  std::string display_name() const override { return "Telegram"; }
  // The first value is the length limit. This `send` does not cut the content to it, unlike those
  // of SMS and iMessage.
  ChannelCapabilities capabilities() const override { return {4096, true, true, true, false}; }
  // Only the token counts here. The default chat may still be unset, in which case a send without
  // `to` throws.
  bool is_configured() const override { return !config::settings().TELEGRAM_BOT_TOKEN.empty(); }
  asio::awaitable<json::object> send(std::string to, std::string content,
                                     json::object metadata) override {
    const std::string chat = to.empty() ? config::settings().TELEGRAM_CHAT_ID : to;
    if (chat.empty()) throw std::invalid_argument("No chat_id provided and TELEGRAM_CHAT_ID not set");
    auto file = attachment_of(metadata);
    json::object m;
    // The content goes along with the document in the same call, so a message with an attachment
    // is not sent as two.
    if (file) {
      m = co_await integrations::telegram::send_telegram_document(
          chat, std::move(file->filename), std::move(file->mimetype), std::move(file->bytes),
          std::move(content));
    } else {
      m = co_await integrations::telegram::send_telegram_message(chat, std::move(content));
    }
    // Copied as the service gave it, whatever its JSON type; null when the reply has no such
    // field.
    json::value id = nullptr;
    if (const auto* v = m.if_contains("message_id")) id = *v;
    co_return json::object{{"message_id", id}, {"chat_id", chat}};
  }
};

class SmsChannel : public MessageChannel {
 public:
  std::string channel_id() const override { return "sms"; }
  std::string display_name() const override { return "SMS (Twilio)"; }
  // Only the length limit is given; the remaining capabilities keep their defaults.
  ChannelCapabilities capabilities() const override { return {kSmsMaxLength}; }
  bool is_configured() const override {
    const auto& s = config::settings();
    // All three are needed: SID and token sign the request and the phone number is its sender.
    return !s.TWILIO_ACCOUNT_SID.empty() && !s.TWILIO_AUTH_TOKEN.empty() &&
           !s.TWILIO_PHONE_NUMBER.empty();
  }
  // There is no default recipient here: `to` goes into the request as given.
  asio::awaitable<json::object> send(std::string to, std::string content,
                                     json::object metadata) override {
    // The key's presence alone is refused, so the caller learns that the file cannot go out
    // instead of having only the text delivered.
    if (metadata.contains("file_base64"))
      throw std::invalid_argument("SMS (Twilio) cannot send attachments");
    const auto& s = config::settings();
    // The path below begins with a slash, so trailing ones are dropped to avoid a double slash in
    // the address.
    std::string base = s.TWILIO_API_BASE;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string path =
        "/2010-04-01/Accounts/" + net::url_encode(s.TWILIO_ACCOUNT_SID) + "/Messages.json";
    // Through the edge proxy the request carries no Twilio credentials: the proxy adds its own.
    llm::ProxiedHttpClient http("twilio", kSmsTimeout);
    net::Headers headers;
    headers.set("Content-Type", "application/x-www-form-urlencoded");
    if (!http.proxying())
      headers.set("Authorization",
                  "Basic " + llm::base64_encode(s.TWILIO_ACCOUNT_SID + ":" + s.TWILIO_AUTH_TOKEN));
    llm::ProxiedHttpClient::Options options;
    // The body is form-encoded to match the Content-Type above. The text is cut by utf8_prefix
    // rather than by bytes, so no character is split.
    options.body = net::encode_query(
        {{"To", to},
         {"From", s.TWILIO_PHONE_NUMBER},
         {"Body", std::string(utils::utf8_prefix(content, kSmsMaxLength))}});
    auto res = co_await http.post(base + path, std::move(headers), std::move(options));
    // A refusal becomes an exception carrying Twilio's error text; beyond this point the message
    // has been accepted.
    if (!res.ok()) throw std::runtime_error(integrations::twilio::error_text(res));
    std::string sid = "unknown";
    // The message is already on its way, so an unreadable reply must not look like a failed send,
    // which might lead a caller to send it again. Invalid JSON, a body that is not an object or a
    // missing `sid` leaves "unknown".
    try {
      auto v = json::parse(res.body);
      if (const auto* x = v.as_object().if_contains("sid"); x && x->is_string())
        sid = std::string(x->as_string());
    } catch (const std::exception&) {
    }
    co_return json::object{{"sid", sid}, {"to", to}};
  }
};

class DiscordChannel : public MessageChannel {
 public:
  std::string channel_id() const override { return "discord"; }
  std::string display_name() const override { return "Discord"; }
  ChannelCapabilities capabilities() const override { return {2000, true, true, true, true}; }
  bool is_configured() const override { return !config::settings().DISCORD_BOT_TOKEN.empty(); }
  asio::awaitable<json::object> send(std::string to, std::string content,
                                     json::object metadata) override {
    // An empty `to` means the linked channel from the settings.
    const std::string channel = to.empty() ? config::settings().DISCORD_CHANNEL_ID : to;
    if (channel.empty())
      throw std::invalid_argument("No channel_id provided and DISCORD_CHANNEL_ID not set");
    auto file = attachment_of(metadata);
    json::object m;
    if (file) {
      m = co_await integrations::discord::send_discord_file(channel, std::move(content),
                                                            std::move(file->filename),
                                                            std::move(file->mimetype),
                                                            std::move(file->bytes));
    } else {
      m = co_await integrations::discord::send_discord_message(channel, std::move(content));
    }
    json::value id = nullptr;
    if (const auto* v = m.if_contains("id")) id = *v;
    // `id` may be null or not a string, and as_string would throw on it after the message was
    // sent, so the log shows "?" then.
    spdlog::info("Discord message sent to channel {} (id {})", channel, id.is_string() ? std::string(id.as_string()) : "?");
    co_return json::object{{"message_id", id}, {"channel_id", channel}};
  }
};

class IMessageChannel : public MessageChannel {
 public:
  std::string channel_id() const override { return "imessage"; }
  std::string display_name() const override { return "iMessage"; }
  // The limit of 20000 is repeated in `send`, where the text is cut; change both together.
  ChannelCapabilities capabilities() const override { return {20000, true, true, true, false}; }
  bool is_configured() const override {
    const auto& s = config::settings();
    return !s.BLUEBUBBLES_URL.empty() && !s.BLUEBUBBLES_PASSWORD.empty();
  }
  asio::awaitable<json::object> send(std::string to, std::string content,
                                     json::object metadata) override {
    std::string recipient = to;
    if (recipient.empty()) {
      recipient = config::settings().BLUEBUBBLES_CHAT_ID;
      if (recipient.empty())
        throw std::invalid_argument("No recipient provided and BLUEBUBBLES_CHAT_ID not set");
      spdlog::warn("iMessage: no recipient given, using the linked address");
    }
    // Trimmed before the prefix test: with a leading blank, a complete chat id would not be
    // recognised and would get a second prefix.
    recipient = halvo::text::trimmed(recipient);
    // A full chat id is kept as it is, while a bare address is turned into an iMessage one:
    // "+15550100" becomes "iMessage;-;+15550100".
    const std::string guid = recipient.starts_with("iMessage;") || recipient.starts_with("SMS;")
                                 ? recipient
                                 : "iMessage;-;" + recipient;
    std::string text(utils::utf8_prefix(content, 20000));
    // Logs the length, not the message text. It must come before the send, which moves `text`
    // away.
    spdlog::info("iMessage to {} (chat {}): {} chars", recipient, guid, utils::utf8_length(text));
    auto file = attachment_of(metadata);
    json::object reply;
    if (file) {
      reply = co_await integrations::bluebubbles::send_attachment_bytes(
          guid, std::move(file->filename), std::move(file->bytes), std::move(text));
    } else {
      reply = co_await integrations::bluebubbles::send_message(guid, std::move(text));
    }
    spdlog::info("iMessage sent to {}", recipient);
    json::object out{{"to", recipient}, {"chat_guid", guid}};
    // The service's fields are merged last, so a reply field named `to` or `chat_guid` replaces
    // the value set above.
    for (auto& [k, v] : reply) out[k] = v;
    co_return out;
  }
};

}  // namespace

// The channel classes are local to this file, so these factories are how other code obtains them,
// seen only as MessageChannel.
std::shared_ptr<MessageChannel> make_telegram_channel() { return std::make_shared<TelegramChannel>(); }
std::shared_ptr<MessageChannel> make_sms_channel() { return std::make_shared<SmsChannel>(); }
std::shared_ptr<MessageChannel> make_discord_channel() { return std::make_shared<DiscordChannel>(); }
std::shared_ptr<MessageChannel> make_imessage_channel() { return std::make_shared<IMessageChannel>(); }

}  // namespace vexo::messaging
