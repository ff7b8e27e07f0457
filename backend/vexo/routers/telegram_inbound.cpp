/*
 * Turns an incoming Telegram message into an agent run and streams the reply back to the chat.
 * Polling and webhook share one path: the JSON is read into an Intake, admission compares its chat
 * with the linked one, and processing runs the agent. They differ at the last step, where polling
 * waits for the run and the webhook leaves it to a background task. The linked chat id in the
 * settings is the state they share; admission fills it when it is empty, so it has to come before
 * processing.
 */
#include "vexo/routers/telegram_inbound.h"

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/hooks.h"
#include "vexo/config/child_env.h"
#include "vexo/config/env_file.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/integrations/reply_streamer.h"
#include "vexo/integrations/telegram_client.h"
#include "vexo/llm/pkce.h"
#include "vexo/routers/channel_sessions.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/senses/switches.h"
#include "vexo/utils/channel_locks.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {

namespace json = boost::json;
namespace asio = boost::asio;
namespace tg = integrations::telegram;

namespace {

// One map for the process, so a message from polling and one from the webhook wait for each other
// when they belong to the same chat.
utils::ChannelLockMap& telegram_chat_locks() {
  static utils::ChannelLockMap m;
  return m;
}

// Holds its own copies of what is needed from the message, so it can move into a background task
// that outlives the request. Without a message_id the reactions are skipped.
struct Intake {
  std::string chat_id;
  std::string chat_type = "private";
  std::string text;
  json::array photos;
  std::optional<std::int64_t> message_id;
  std::string sender;
};

// Only a missing or unusable chat id throws. Any other field that is absent or of the wrong type
// keeps its default, so a photo without text gives an empty text and a chat without a type counts
// as private.
Intake read_intake(const json::object& message) {
  Intake in;
  const auto* chat = message.if_contains("chat");
  const json::value* id = chat && chat->is_object() ? chat->as_object().if_contains("id") : nullptr;
  if (!id || !(id->is_int64() || id->is_uint64() || id->is_string()))
    throw std::invalid_argument("Telegram message without a chat id");
  // A numeric id such as -10042 becomes the text "-10042". A string id is copied directly, as
  // serializing it would add quotes and break the comparison with the stored chat id.
  in.chat_id = id->is_string() ? std::string(id->as_string()) : json::serialize(*id);
  if (const auto* t = chat->as_object().if_contains("type"); t && t->is_string())
    in.chat_type = std::string(t->as_string());
  if (const auto* t = message.if_contains("text"); t && t->is_string())
    in.text = std::string(halvo::text::trimmed(std::string_view(t->as_string())));
  if (const auto* p = message.if_contains("photo"); p && p->is_array()) in.photos = p->as_array();
  if (const auto* m = message.if_contains("message_id"); m && m->is_int64())
    in.message_id = m->as_int64();
  // The chat id stands in as the sender unless a first name that is not empty replaces it.
  in.sender = in.chat_id;
  if (const auto* from = message.if_contains("from"); from && from->is_object())
    if (const auto* n = from->as_object().if_contains("first_name"); n && n->is_string() && !n->as_string().empty())
      in.sender = std::string(n->as_string());
  return in;
}

asio::awaitable<void> link_chat(const std::string& chat_id) {
  // Set before the first suspension, so another message that arrives during the save or the
  // confirmation already finds a linked chat.
  config::settings().TELEGRAM_CHAT_ID = chat_id;
  config::set_child_variable("TELEGRAM_CHAT_ID", chat_id);
  // Saving and confirming may each fail without undoing the link: the failure is logged and the
  // chat stays linked in the running process.
  try {
    // The offloaded work gets a pointer to the caller's string, which stays valid because the call
    // is awaited here.
    const std::string* chat = &chat_id;
    co_await net::offload([chat] { config::persist_env_value("TELEGRAM_CHAT_ID", *chat); });
  } catch (const std::exception& e) {
    spdlog::warn("Could not save the linked Telegram chat: {}", e.what());
  }
  try {
    co_await tg::send_telegram_message(chat_id, kTelegramLinkedText);
  } catch (const std::exception& e) {
    spdlog::warn("Could not send the Telegram link confirmation: {}", e.what());
  }
  ws_manager().broadcast({{"type", "telegram_linked"}, {"chat_id", chat_id}});
  spdlog::info("Telegram chat {} linked", chat_id);
}

// Picks the entry with the largest file_size, so sizes 1200, 90000 and 15000 give the second. An
// entry without a size counts as 0, which still beats the starting -1, so a photo is found even
// when no sizes are given; on a tie the first one stays. A failed download is only logged, and the
// message goes on without the image.
asio::awaitable<void> attach_largest_photo(const json::array& photos, AgentContext& ctx) {
  const json::object* best = nullptr;
  std::int64_t best_size = -1;
  for (const auto& p : photos) {
    if (!p.is_object()) continue;
    std::int64_t size = 0;
    if (const auto* s = p.as_object().if_contains("file_size"); s && s->is_int64()) size = s->as_int64();
    if (size > best_size) {
      best = &p.as_object();
      best_size = size;
    }
  }
  if (!best) co_return;
  std::string failure;
  try {
    const auto* id = best->if_contains("file_id");
    if (!id || !id->is_string()) throw std::runtime_error("photo without file_id");
    const std::string bytes = co_await tg::get_file(std::string(id->as_string()));
    ctx.pending_images.push_back({llm::base64_encode(bytes), "image/jpeg", std::nullopt, "base64"});
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::warn("Failed to download Telegram photo: {}", failure);
}

std::string telegram_preview(std::string_view s) { return std::string(utils::utf8_prefix(s, 200)); }

// Takes the message by value so that the coroutine owns it, since the webhook's request may be
// over before this runs.
asio::awaitable<void> process_telegram_message(Intake in) {
  auto lock = utils::get_channel_lock(telegram_chat_locks(), in.chat_id);
  // Held until the coroutine ends, on failure too. Messages of one chat are thus handled one after
  // another and do not run agents on the same session context at once.
  auto guard = co_await utils::scoped_lock(*lock);
  std::string failure;
  try {
    // Spawned and not awaited, so a slow or failing reaction does not hold up the reply.
    if (in.message_id)
      net::spawn("telegram_reaction", tg::set_message_reaction(in.chat_id, *in.message_id));
    get_hook_registry().emit_background(HookPayload(
        HookEvent::MESSAGE_RECEIVED, {{"channel", "telegram"},
                                      {"from", in.chat_id},
                                      {"content_length", utils::utf8_length(in.text)}}));
    // The key comes from the chat id alone, so chat 42 asks for "telegram-42" with every message
    // and its conversation carries on.
    auto session = channel_session("telegram-" + in.chat_id);
    const std::string sequence_id = session.first;
    AgentContextPtr ctx = session.second;
    auto& hub = senses::get_sensory_hub();
    hub.register_sequence(sequence_id, "telegram");
    senses::SensoryEvent event;
    event.channel_type = senses::ChannelType::text;
    event.channel_id = "text_telegram";
    event.event_type = "telegram_message";
    event.priority = "high";
    event.content = in.text;
    event.metadata = {{"chat_id", in.chat_id}, {"has_photo", !in.photos.empty()}};
    event.sequence_id = sequence_id;
    hub.push_event(std::move(event));
    // Must come before the agent run, which finds the image in the context.
    if (!in.photos.empty()) co_await attach_largest_photo(in.photos, *ctx);
    co_await senses::inject_sensory_context(*ctx);
    // The text is quoted under the sender's name. The closing note keeps the agent from sending
    // the answer itself, as the streamer below already delivers it and the chat would get it
    // twice.
    const std::string message =
        "**Telegram message received** from `" + in.sender + "`\n\n> " + in.text +
        "\n\n*Reply concisely. Your response text is automatically sent to the Telegram chat "
        "\xE2\x80\x94 do NOT use the send_message tool. Max 4096 chars.*";
    auto streamer = integrations::telegram_draft_streamer(in.chat_id, in.chat_type);
    Agent agent;
    // Holds the streamer by reference, so the streamer must outlive the run; awaiting the run in
    // this scope ensures that.
    const llm::TextSink sink = [&streamer](std::string_view piece) -> asio::awaitable<bool> {
      co_await streamer.push(piece);
      co_return true;
    };
    co_await agent.run(*ctx, message, sink);
    // Closes the stream after the last piece and returns the reply text, which the broadcast and
    // the log line use.
    const std::string reply = co_await streamer.finalize();
    if (in.message_id)
      net::spawn("telegram_reaction", tg::remove_message_reaction(in.chat_id, *in.message_id));
    ws_manager().broadcast({{"type", "telegram_message"},
                            {"direction", "inbound"},
                            {"chat_id", in.chat_id},
                            {"body", telegram_preview(in.text)},
                            {"reply_preview", telegram_preview(reply)},
                            {"sequence_id", sequence_id}});
    spdlog::info("Telegram reply sent to chat {} ({} chars)", in.chat_id, utils::utf8_length(reply));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Failures end here and are not rethrown, so a bad message does not throw into the polling loop.
  // The reaction set at the start is taken off on this path as well.
  spdlog::error("Telegram inbound processing error: {}", failure);
  if (in.message_id)
    net::spawn("telegram_reaction", tg::remove_message_reaction(in.chat_id, *in.message_id));
}

// Links a first private chat; true when the message is the linked chat's and is to be processed.
asio::awaitable<bool> admit_telegram_message(const Intake& in) {
  spdlog::info("Telegram message from chat {}: {}", in.chat_id, std::string(utils::utf8_prefix(in.text, 80)));
  if (config::settings().TELEGRAM_CHAT_ID.empty()) {
    // Only a private chat is one person; a group would let every member own the assistant.
    if (in.chat_type != "private") {
      spdlog::info("Telegram: a {} chat does not link itself; ignored", in.chat_type);
      co_return false;
    }
    co_await link_chat(in.chat_id);
  }
  // Read again after linking, so the message that linked the chat passes this test and is answered
  // as well.
  if (in.chat_id != config::settings().TELEGRAM_CHAT_ID) {
    spdlog::debug("Telegram: message from chat {} ignored (not the linked chat)", in.chat_id);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> handle_polling_message(json::object message) {
  Intake in = read_intake(message);
  // The Intake is only lent to admission and moved afterwards, so it is still whole when
  // processing takes it over.
  const bool take = co_await admit_telegram_message(in);
  if (take) co_await process_telegram_message(std::move(in));
}

asio::awaitable<void> take_webhook_message(json::object message) {
  Intake in = read_intake(message);
  const bool take = co_await admit_telegram_message(in);
  // Reading and admission are already done, so their exceptions reach the route; a failure of the
  // run itself ends in the log.
  if (take) net::spawn("telegram_inbound", process_telegram_message(std::move(in)));
}

}  // namespace vexo::routers
