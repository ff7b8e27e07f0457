// The Discord handler the gateway hands each message to: the first person to write to the bot
// in a direct message links that channel as the owner's; only the linked channel reaches the
// agent, and its reply is streamed back into the channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo::routers {

inline constexpr const char* kDiscordLinkedText = "Linked! Your Discord is now connected to Vexo.";

boost::asio::awaitable<void> handle_discord_message(boost::json::object message);

}  // namespace vexo::routers
