// The messaging entry points that the start-up sequence calls: the channel registry and the
// Telegram, Discord and BlueBubbles start-up operations.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vexo::channels {

// Handles one inbound message of a platform.
using InboundHandler = std::function<boost::asio::awaitable<void>(const boost::json::object&)>;

class ChannelRegistry {
 public:
  void register_channel(std::string name);
  const std::vector<std::string>& names() const { return names_; }
  void clear() { names_.clear(); }

 private:
  std::vector<std::string> names_;
};

// Thread: the loop thread only.
ChannelRegistry& get_channel_registry();

// Registers the adapters in this order: telegram, sms, email, discord, imessage; logs
// "Messaging channels registered: <names>".
void register_all_channels();

namespace telegram {
// Removes the bot's webhook. Throws when the Bot API cannot be reached.
boost::asio::awaitable<boost::json::value> delete_webhook();
// Starts long polling, handing each message to `handler`. Nothing without a bot token.
void start_polling(InboundHandler handler);
boost::asio::awaitable<void> handle_polling_message(const boost::json::object& update);
}  // namespace telegram

namespace discord {
// Starts the gateway connection, handing each message to `handler`. Nothing without a token.
void start_gateway(InboundHandler handler);
boost::asio::awaitable<void> handle_gateway_message(const boost::json::object& message);
}  // namespace discord

namespace bluebubbles {
// Registers `address` with the BlueBubbles server for new-message, updated-message and
// group-name-change; {"error": text} on any failure (logged as "BlueBubbles webhook
// registration failed: <error>").
boost::asio::awaitable<boost::json::object> register_webhook(std::string address);
}  // namespace bluebubbles

}  // namespace vexo::channels
