// Messages sent on the user's behalf through the configured channels.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/content_types.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/py_json.h"
#include "vexo/channels/messaging/registry.h"
#include "vexo/config/settings.h"
#include "vexo/integrations/telegram_client.h"
#include "vexo/integrations/twilio.h"
#include "vexo/llm/pkce.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/families.h"
#include "vexo/utils/utf8.h"
#include "vexo/voice/tts.h"

namespace vexo::tools::families {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Each entry holds a tool's name, its description, its argument properties as JSON and the
// required arguments in one comma-separated string, as in "channel,text". send_message requires
// just the channel here, because "message or file_path" can't be put in that list; its handler
// checks the pair. A name must match its key in messaging() exactly, or the definition and the
// handler don't meet.
const std::vector<ToolSpec> kMessagingDefinitions = {
    {"send_message",
     "Send a message, or a file, through one channel (Telegram, SMS, e-mail, Discord).",
     R"J({"channel":{"type":"string","enum":["telegram","sms","email","discord"],"description":"The channel"},
        "to":{"type":"string","description":"Phone number, e-mail address or chat id; omit on Telegram for the linked chat"},
        "message":{"type":"string","description":"The message (the caption when a file is sent)"},
        "subject":{"type":"string","description":"Subject (e-mail only)"},
        "file_path":{"type":"string","description":"Absolute path of a file to attach"}})J",
     "channel"},
    {"list_channels", "List the messaging channels and whether each is configured."},
    {"send_voice_note", "Speak the text and send it as a Telegram voice message.",
     R"J({"channel":{"type":"string","enum":["telegram"],"description":"The channel"},
        "to":{"type":"string","description":"Chat id; omit for the linked chat"},
        "text":{"type":"string","description":"The text to speak"}})J",
     "channel,text"},
};

// Compared with the file's raw size, before base64 makes it about a third longer. The test is
// "greater than", so a file of exactly this size passes.
constexpr std::uintmax_t kMaxAttachmentBytes = 67108864;  // 64 MiB

// What a file argument names, looked at without following the sandbox's rules.
enum class FileKind { missing, regular, other };

// stat follows symbolic links, so a link to a regular file counts as regular. Every stat failure
// becomes missing, including a directory that may not be searched; directories, pipes and devices
// become other.
FileKind file_kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileKind::missing;
  return S_ISREG(st.st_mode) ? FileKind::regular : FileKind::other;
}

// The message when it is the absolute path of an existing regular file (blanks, then
// backquotes, removed from both ends); else nothing.
std::optional<std::string> message_as_path(const std::string& message) {
  // Two passes in a fixed order: " `/tmp/a.pdf` " loses its blanks first, which brings the
  // backquotes to the ends for the second pass. A blank inside the backquotes stays, and the text
  // then fails the "/" test below.
  std::string candidate = halvo::text::trimmed(message);
  candidate = halvo::text::trimmed(candidate, "`");
  // The "/" test comes first, so ordinary text costs no file system call. Relative paths stay
  // plain messages, as does a path to a directory or to nothing.
  if (!candidate.starts_with("/") || file_kind(candidate) != FileKind::regular) return std::nullopt;
  return candidate;
}

// Settles what is to be sent, loads a file into the metadata as base64, then passes everything to
// the channel registry. Bad arguments are answered with an "Error: ..." text, as the caller
// expects a string to show.
asio::awaitable<std::string> handle_send_message(ToolContext&, const json::object& args) {
  const std::string channel = string_arg(args, "channel");
  const std::string to = string_arg(args, "to");
  std::string message = string_arg(args, "message");
  std::string file_path = string_arg(args, "file_path");
  spdlog::info("send_message: channel={}, to='{}'", channel, to);
  if (channel.empty())
    co_return "Error: 'channel' is required (telegram, sms, email, discord, imessage)";
  if (message.empty() && file_path.empty()) co_return "Error: 'message' or 'file_path' is required";
  // Detection runs only without an explicit file_path; when one is given, a message that looks
  // like a path is kept as the caption.
  if (file_path.empty()) {
    if (auto path = message_as_path(message)) {
      spdlog::info("send_message: auto-detected file_path from message: {}", *path);
      try {
        // A violation ends the call here. The message isn't sent as plain text instead, so the
        // user learns why the file did not go out.
        security::validate_path(*path);
      } catch (const security::SandboxViolation& e) {
        co_return std::string("Error: ") + e.what();
      }
      file_path = *path;
      // The message was nothing but the path; left in place, it would go out again as the file's
      // caption.
      message.clear();
    }
  }
  json::object metadata;
  // A subject that isn't a JSON string is dropped without an error.
  if (const auto* s = args.if_contains("subject"); s && s->is_string()) metadata["subject"] = s->as_string();
  std::string filename;
  if (!file_path.empty()) {
    const FileKind kind = file_kind(file_path);
    if (kind == FileKind::missing) co_return "Error: file not found: " + file_path;
    if (kind == FileKind::other) co_return "Error: not a file: " + file_path;
    // The file can vanish between the stat above and this call. The error_code form turns that
    // into a normal answer rather than an exception.
    std::error_code ec;
    const auto size = fs::file_size(file_path, ec);
    if (ec) co_return "Error: file not found: " + file_path;
    // The shift divides by 1048576 and rounds down: 70000000 bytes are reported as 66MB, and a
    // file one byte over the limit as 64MB.
    if (size > kMaxAttachmentBytes)
      co_return "Error: file too large (" + std::to_string(size >> 20) + "MB). Max is 64MB.";
    const std::string& path = file_path;
    // The lambda holds the path by reference. That works because file_path lives in this
    // coroutine's frame and isn't changed until the await has finished.
    std::string encoded = co_await net::offload([&path] {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + path);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      return llm::base64_encode(bytes);
    });
    filename = fs::path(file_path).filename().string();
    metadata["file_base64"] = std::move(encoded);
    metadata["mimetype"] = net::known_content_type(file_path).value_or("application/octet-stream");
    // Also kept as a local, since metadata is moved into send() below; a non-empty filename later
    // selects the "sent as attachment" wording.
    metadata["filename"] = filename;
  }
  std::string failure;
  // Separates the two failure texts: std::invalid_argument gives "Error: ...", anything else
  // "Error sending via ...". Its handler must stay first, because std::invalid_argument derives
  // from std::exception and the general handler would otherwise take it.
  bool value_error = false;
  try {
    auto& registry = messaging::get_channel_registry();
    json::object result = co_await registry.send(channel, to, message, std::move(metadata));
    const std::string written = spaced_json(result, false);
    if (!filename.empty())
      co_return "File '" + filename + "' sent as attachment via " + channel + ": " + written;
    co_return "Message sent via " + channel + ": " + written;
  } catch (const std::invalid_argument& e) {
    failure = e.what();
    value_error = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (value_error) co_return "Error: " + failure;
  co_return "Error sending via " + channel + ": " + failure;
}

asio::awaitable<std::string> handle_list_channels(ToolContext&, const json::object&) {
  const json::array all = messaging::get_channel_registry().list_all();
  if (all.empty()) co_return "No messaging channels registered.";
  std::string out = "Available messaging channels:\n";
  for (const auto& c : all) {
    // at() and the as_ calls throw when a key is absent or has another type, so each registry
    // entry must carry display_name, channel_id, configured and max_length.
    const auto& o = c.as_object();
    const bool configured = o.at("configured").as_bool();
    out += "\n- **" + std::string(o.at("display_name").as_string()) + "** (`" +
           std::string(o.at("channel_id").as_string()) + "`) \xE2\x80\x94 " +
           (configured ? "configured" : "not configured") + " (max " +
           json::serialize(o.at("max_length")) + " chars)";
  }
  co_return out;
}

// Works in two stages, speech first and Telegram second, with a separate error text for each so
// that the answer shows which one failed.
asio::awaitable<std::string> handle_send_voice_note(ToolContext&, const json::object& args) {
  const std::string channel = string_arg(args, "channel");
  const std::string to = string_arg(args, "to");
  const std::string text = string_arg(args, "text");
  if (channel.empty()) co_return "Error: 'channel' is required (telegram)";
  if (channel != "telegram") co_return "Error: 'channel' must be 'telegram'";
  if (text.empty()) co_return "Error: 'text' is required";
  auto& tts = voice::get_elevenlabs_tts();
  if (!tts.is_configured())
    co_return "\xE2\x9D\x8C ElevenLabs not configured. Add your API key in Settings > API Keys.";
  voice::SpeechResult speech;
  std::string failure;
  bool raised = false;
  try {
    // A copy to move from; text itself is still needed for the character count in the final
    // answer.
    std::string spoken = text;
    voice::SpeechOptions options;  // the default voice and model, built before the await
    speech = co_await tts.generate_speech(std::move(spoken), std::move(options));
  } catch (const std::exception& e) {
    failure = e.what();
    raised = true;
  }
  if (raised) co_return "\xE2\x9D\x8C TTS generation failed: " + failure;
  // The speech service can fail without throwing, so success is tested apart from the exception
  // above. An empty error text is replaced to keep the answer from ending in a bare colon.
  if (!speech.success)
    co_return "\xE2\x9D\x8C TTS failed: " + (speech.error.empty() ? std::string("Unknown error") : speech.error);
  if (speech.audio_base64.empty()) co_return "\xE2\x9D\x8C TTS returned no audio data.";
  // An empty "to" means the linked chat from the settings; if that is empty too, there is nobody
  // to send to.
  const std::string recipient = to.empty() ? config::settings().TELEGRAM_CHAT_ID : to;
  if (recipient.empty()) co_return "Error: No recipient provided and TELEGRAM_CHAT_ID not set";
  try {
    // The copies are moved into the call, while recipient stays intact for the success text.
    std::string chat = recipient;
    std::string audio = speech.audio_base64;
    co_await integrations::telegram::send_telegram_voice(std::move(chat), std::move(audio));
    co_return "\xF0\x9F\x8E\x99\xEF\xB8\x8F Voice note sent via Telegram to " + recipient + " (" +
        std::to_string(speech.duration_ms) + "ms, " + std::to_string(utils::utf8_length(text)) + " chars)";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "\xE2\x9D\x8C Failed to send voice note via " + channel + ": " + failure;
}

asio::awaitable<std::string> handle_read_emails(ToolContext&, const json::object&) {
  if (config::settings().IMAP_HOST.empty())
    co_return "Error: Email not configured. Set IMAP_HOST, IMAP_USER, IMAP_PASSWORD.";
  co_return "Email reading not yet implemented.";
}

// On success the answer carries the identifier returned by create_call; an exception from it
// becomes an "Error making call" text.
asio::awaitable<std::string> handle_make_phone_call(ToolContext&, const json::object& args) {
  if (config::settings().TWILIO_ACCOUNT_SID.empty())
    co_return "Error: Twilio not configured. Set TWILIO_ACCOUNT_SID, TWILIO_AUTH_TOKEN, TWILIO_PHONE_NUMBER.";
  std::string to = string_arg(args, "to");
  std::string message = string_arg(args, "message");
  if (to.empty() || message.empty()) co_return "Error: to and message are required";
  std::string failure;
  try {
    const std::string sid =
        co_await integrations::twilio::create_call(std::move(to), std::move(message));
    co_return "Zadaz call initiated: " + sid;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error making call: " + failure;
}

}  // namespace

// Binds the handlers by tool name. The family keeps a pointer to the definitions, not a copy,
// which is sound because the table has static storage duration.
Family messaging() {
  HandlerMap handlers;
  handlers.emplace("send_message", HandlerEntry{handle_send_message});
  handlers.emplace("send_voice_note", HandlerEntry{handle_send_voice_note});
  handlers.emplace("list_channels", HandlerEntry{handle_list_channels});
  handlers.emplace("read_emails", HandlerEntry{handle_read_emails});
  handlers.emplace("make_phone_call", HandlerEntry{handle_make_phone_call});
  return Family{"messaging", &kMessagingDefinitions, std::move(handlers)};
}

}  // namespace vexo::tools::families
