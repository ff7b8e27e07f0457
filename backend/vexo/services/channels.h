// The messaging entry points of start-up that the messaging subsystem does not hold yet: the
// Discord and BlueBubbles start-up operations.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vexo::channels {

// Handles one inbound message of a platform.
using InboundHandler = std::function<boost::asio::awaitable<void>(const boost::json::object&)>;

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
