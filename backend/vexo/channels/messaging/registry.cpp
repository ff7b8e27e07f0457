/*
 * Keeps the process-wide list of adapters and routes an outgoing message to one of them by its id.
 * register_all_channels fills the list, and lookups scan it in registration order. A send checks
 * that the id is known and configured, awaits the adapter, then announces the delivery through the
 * hook registry. An adapter's exception passes to the caller, so no hook event follows a failed
 * send.
 */
#include "vexo/channels/messaging/registry.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "vexo/agent/hooks.h"
#include "vexo/channels/messaging/adapters.h"
#include "vexo/utils/utf8.h"

namespace vexo::messaging {

namespace json = boost::json;

void ChannelRegistry::register_channel(std::shared_ptr<MessageChannel> channel) {
  const auto id = channel->channel_id();
  spdlog::debug("Registered messaging channel {}", id);
  // Registering an id again replaces the adapter in its old slot, so ids stay unique and the order
  // is unchanged.
  for (auto& c : channels_) {
    if (c->channel_id() == id) {
      c = std::move(channel);
      return;
    }
  }
  channels_.push_back(std::move(channel));
}

std::shared_ptr<MessageChannel> ChannelRegistry::get(std::string_view channel_id) const {
  for (const auto& c : channels_)
    if (c->channel_id() == channel_id) return c;
  return nullptr;
}

std::vector<std::shared_ptr<MessageChannel>> ChannelRegistry::get_configured() const {
  std::vector<std::shared_ptr<MessageChannel>> out;
  for (const auto& c : channels_)
    if (c->is_configured()) out.push_back(c);
  return out;
}

json::array ChannelRegistry::list_all() const {
  json::array out;
  for (const auto& c : channels_) {
    out.push_back(json::object{{"channel_id", c->channel_id()},
                               {"display_name", c->display_name()},
                               {"configured", c->is_configured()},
                               {"max_length", c->capabilities().max_message_length}});
  }
  return out;
}

boost::asio::awaitable<json::object> ChannelRegistry::send(std::string channel_id, std::string to,
                                                           std::string content,
                                                           json::object metadata) {
  auto channel = get(channel_id);
  if (!channel) {
    std::string ids;
    // With sms and email registered, this builds 'sms', 'email'.
    for (const auto& c : channels_) ids += (ids.empty() ? "'" : ", '") + c->channel_id() + "'";
    throw std::invalid_argument("Unknown channel: " + channel_id + ". Available: [" + ids + "]");
  }
  if (!channel->is_configured())
    throw std::invalid_argument("Channel '" + channel_id +
                                "' is not configured (missing API keys/tokens)");
  // Measured before content is moved into the adapter call; the hook gets this count, not the
  // text.
  const auto length = utils::utf8_length(content);
  auto result = co_await channel->send(to, std::move(content), std::move(metadata));
  // The adapter's result may name another recipient than the caller did, such as the linked one
  // when `to` is empty; the hook prefers it.
  json::value hook_to(to);
  if (const auto* t = result.if_contains("to")) hook_to = *t;
  get_hook_registry().emit_background(HookPayload(
      HookEvent::MESSAGE_SENT,
      {{"channel", channel_id}, {"to", hook_to}, {"content_length", length}}));
  co_return result;
}

ChannelRegistry& get_channel_registry() {
  static ChannelRegistry r;
  return r;
}

void register_all_channels() {
  auto& r = get_channel_registry();
  // This order is the one list_all reports; a second call replaces the adapters without
  // duplicating them.
  for (auto make : {make_telegram_channel, make_sms_channel, make_email_channel,
                    make_discord_channel, make_imessage_channel})
    r.register_channel(make());
  std::string list;
  for (const auto& c : r.list_all())
    list += (list.empty() ? "" : ", ") + std::string(c.as_object().at("channel_id").as_string());
  spdlog::info("Messaging channels registered: {}", list);
}

}  // namespace vexo::messaging
