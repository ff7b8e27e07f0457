// The Discord routes: connect the user's bot, inspect and disconnect it; and the handler of the
// messages the gateway receives.
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/hooks.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/integrations/discord_client.h"
#include "vexo/integrations/reply_streamer.h"
#include "vexo/routers/channel_sessions.h"
#include "vexo/routers/channel_settings.h"
#include "vexo/routers/discord_inbound.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/senses/switches.h"
#include "vexo/utils/async_mutex.h"
#include "vexo/utils/channel_locks.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {

namespace json = boost::json;
namespace asio = boost::asio;
namespace dc = integrations::discord;

namespace {

// Created at the first call and kept for the life of the process. All messages have to go through
// this one map, because two messages of a channel wait for each other only if they find the same
// lock.
utils::ChannelLockMap& discord_channel_locks() {
  static utils::ChannelLockMap m;
  return m;
}

// A missing key and a value of another type both give an empty text: an `id` sent as a number
// counts as no id. Callers therefore test for empty alone.
std::string discord_text(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

asio::awaitable<void> link_discord_channel(const std::string& channel_id) {
  // Set before the first suspension, so a message from another channel that is handled while the
  // save is waiting finds the place taken and cannot link itself too. If the save fails, the link
  // still holds in memory for this run.
  config::settings().DISCORD_CHANNEL_ID = channel_id;
  try {
    co_await store_channel_setting("DISCORD_CHANNEL_ID", channel_id, false);
  } catch (const std::exception& e) {
    spdlog::warn("Could not save the linked Discord channel: {}", e.what());
  }
  try {
    co_await dc::send_discord_message(channel_id, kDiscordLinkedText);
  } catch (const std::exception& e) {
    spdlog::warn("Could not send the Discord link confirmation: {}", e.what());
  }
  // Reached whatever became of the save and the confirmation, since both failures are only logged.
  ws_manager().broadcast({{"type", "discord_linked"}, {"channel_id", channel_id}});
  spdlog::info("Discord channel {} linked", channel_id);
}

// The fields taken out of the raw message. It is passed by value, so the coroutine that answers
// owns its texts. `message_id` may be empty, and then no reaction is added or removed; `author`
// falls back to the channel id.
struct DiscordIntake {
  std::string channel_id;
  std::string message_id;
  std::string text;
  std::string author;
};

asio::awaitable<void> process_discord_message(DiscordIntake in) {
  // The guard is held until the coroutine ends, so messages of one channel are answered one after
  // the other while other channels go on. `lock` is declared before `guard` and so is released
  // after it.
  auto lock = utils::get_channel_lock(discord_channel_locks(), in.channel_id);
  auto guard = co_await utils::scoped_lock(*lock);
  std::string failure;
  try {
    // Spawned, not awaited, so a slow reaction call does not delay the answer. The reaction is
    // taken off again on success and on failure; a new way out of this function needs the removal
    // as well.
    if (!in.message_id.empty())
      net::spawn("discord_reaction", dc::add_reaction(in.channel_id, in.message_id));
    // The hook learns the channel and the length of the text, not the text itself.
    get_hook_registry().emit_background(HookPayload(
        HookEvent::MESSAGE_RECEIVED, {{"channel", "discord"},
                                      {"from", in.channel_id},
                                      {"content_length", utils::utf8_length(in.text)}}));
    // The key is built from the channel id, so all messages of a channel continue one
    // conversation.
    auto session = channel_session("discord-" + in.channel_id);
    const std::string sequence_id = session.first;
    AgentContextPtr ctx = session.second;
    auto& hub = senses::get_sensory_hub();
    // The order counts: the sequence is registered, the event that names it is pushed, and only
    // then is the sensory context injected, so that this message is already in the hub when the
    // agent's context is filled.
    hub.register_sequence(sequence_id, "discord");
    senses::SensoryEvent event;
    event.channel_type = senses::ChannelType::text;
    event.channel_id = "text_discord";
    event.event_type = "discord_message";
    event.priority = "high";
    event.content = in.text;
    event.metadata = {{"channel_id", in.channel_id}};
    event.sequence_id = sequence_id;
    hub.push_event(std::move(event));
    co_await senses::inject_sensory_context(*ctx);
    const std::string message = "**Discord message received** from `" + in.author + "`\n\n> " +
                                in.text +
                                "\n\n*Reply concisely (message will be sent via Discord, max 2000 chars).*";
    auto streamer = integrations::discord_draft_streamer(in.channel_id);
    Agent agent;
    // Holds `streamer` by reference, which is valid because the agent's run is awaited in this
    // same frame.
    const llm::TextSink sink = [&streamer](std::string_view piece) -> asio::awaitable<bool> {
      co_await streamer.push(piece);
      co_return true;
    };
    co_await agent.run(*ctx, message, sink);
    // Called once the run has ended and no more pieces can come; the text it returns feeds the
    // preview and the log line.
    const std::string reply = co_await streamer.finalize();
    if (!in.message_id.empty())
      net::spawn("discord_reaction", dc::remove_reaction(in.channel_id, in.message_id));
    ws_manager().broadcast({{"type", "discord_message"},
                            {"direction", "inbound"},
                            {"channel_id", in.channel_id},
                            {"body", std::string(utils::utf8_prefix(in.text, 200))},
                            {"reply_preview", std::string(utils::utf8_prefix(reply, 200))},
                            {"sequence_id", sequence_id}});
    spdlog::info("Discord reply sent to channel {} ({} chars)", in.channel_id, utils::utf8_length(reply));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Only a failure gets here, as the success path leaves by `co_return`. The error ends in the log
  // and is not sent to the channel.
  spdlog::error("Discord inbound processing error: {}", failure);
  if (!in.message_id.empty())
    net::spawn("discord_reaction", dc::remove_reaction(in.channel_id, in.message_id));
}

}  // namespace

// Works as a row of gates: a missing channel id throws, a bot's message is dropped, an unlinked
// bot may take this channel as its own, and a channel other than the linked one is ignored. Only
// what passes them all reaches the agent.
asio::awaitable<void> handle_discord_message(json::object message) {
  DiscordIntake in;
  in.channel_id = discord_text(message, "channel_id");
  if (in.channel_id.empty()) throw std::invalid_argument("Discord message without a channel_id");
  in.message_id = discord_text(message, "id");
  in.text = halvo::text::trimmed(discord_text(message, "content"));
  const json::object* author = nullptr;
  if (const auto* a = message.if_contains("author"); a && a->is_object()) author = &a->as_object();
  // Replies the bot posts come back through the gateway as messages too; without this test it
  // would answer itself.
  if (author)
    if (const auto* b = author->if_contains("bot"); b && b->is_bool() && b->as_bool()) co_return;
  in.author = author ? discord_text(*author, "username") : "";
  if (in.author.empty()) in.author = in.channel_id;
  spdlog::info("Discord message from {} in channel {}: {}", in.author, in.channel_id,
               std::string(utils::utf8_prefix(in.text, 80)));
  if (config::settings().DISCORD_CHANNEL_ID.empty()) {
    // Only a direct message is one person; a server channel would let any member of any server
    // the bot sits in own the assistant and its tools.
    if (message.contains("guild_id")) {
      spdlog::info("Discord: a server channel does not link itself; ignored");
      co_return;
    }
    co_await link_discord_channel(in.channel_id);
  }
  // Compared after linking, so the direct message that has just linked the channel passes and gets
  // an answer in addition to the confirmation.
  if (in.channel_id != config::settings().DISCORD_CHANNEL_ID) {
    spdlog::debug("Discord: message in channel {} ignored (not the linked channel)", in.channel_id);
    co_return;
  }
  co_await process_discord_message(std::move(in));
}

net::Router discord_router() {
  net::Router r("/discord");

  r.post("/set-bot-token", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"token", net::FieldType::String, true}});
    const std::string token = halvo::text::trimmed(std::string_view(body.at("token").as_string()));
    if (token.empty()) co_return net::Response::json({{"error", "token is required"}});
    json::object bot;
    std::string error;
    try {
      // The token is tried at Discord before anything is changed, so a wrong one leaves the
      // earlier token and the running gateway as they were.
      bot = co_await dc::get_bot_info(token);
    } catch (const dc::DiscordError& e) {
      error = "Invalid token: " + e.discord_message();
    } catch (const std::exception& e) {
      error = std::string("Invalid token: ") + e.what();
    }
    if (!error.empty()) co_return net::Response::json({{"error", error}});
    config::settings().DISCORD_BOT_TOKEN = token;
    co_await store_channel_setting("DISCORD_BOT_TOKEN", token, false);
    // The gateway is given the handler but no token; the new token is already in the settings and
    // stored by now.
    dc::start_gateway(handle_discord_message);
    spdlog::info("Discord bot {} connected", discord_text(bot, "username"));
    co_return net::Response::json({{"ok", true}, {"bot", bot}});
  });

  r.post("/disconnect", [](net::Request&) -> net::awaitable<net::Response> {
    // Stopped before the settings are cleared: with `DISCORD_CHANNEL_ID` empty, a direct message
    // arriving now would link its channel again.
    dc::stop_gateway();
    config::settings().DISCORD_BOT_TOKEN.clear();
    config::settings().DISCORD_CHANNEL_ID.clear();
    co_await store_channel_setting("DISCORD_BOT_TOKEN", "", true);
    co_await store_channel_setting("DISCORD_CHANNEL_ID", "", true);
    spdlog::info("Discord disconnected");
    co_return net::Response::json({{"ok", true}});
  });

  // Three answers are possible: no token set, the bot's data when Discord accepts the token, or
  // `configured` true with `connected` false and the error text when the lookup fails.
  r.get("/status", [](net::Request&) -> net::awaitable<net::Response> {
    if (config::settings().DISCORD_BOT_TOKEN.empty())
      co_return net::Response::json(
          {{"configured", false}, {"connected", false}, {"bot", nullptr}, {"channel_id", nullptr}});
    json::object out;
    std::string error;
    try {
      json::object bot = co_await dc::get_bot_info();
      const std::string& linked = config::settings().DISCORD_CHANNEL_ID;
      // An unlinked channel is answered as null and not as an empty text, like in the answer
      // without a token.
      out = {{"configured", true},
             {"connected", true},
             {"bot", bot},
             {"channel_id", linked.empty() ? json::value(nullptr) : json::value(linked)}};
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      spdlog::warn("Discord status: {}", error);
      out = {{"configured", true}, {"connected", false}, {"error", error}, {"channel_id", nullptr}};
    }
    co_return net::Response::json(out);
  });

  return r;
}

}  // namespace vexo::routers
