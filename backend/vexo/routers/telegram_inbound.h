// Telegram messages that reach the assistant, by polling or by the webhook: the first private
// chat to write links itself as the owner's chat; only the linked chat is answered, under its
// lock, by an agent run whose reply streams into the chat.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo::routers {

inline constexpr const char* kTelegramLinkedText = "Linked! Your Telegram is now connected to Vexo.";

// The polling loop's handler: processes one Message before returning.
boost::asio::awaitable<void> handle_polling_message(boost::json::object message);
// The webhook's intake: links or ignores at once, processes in a background task. Throws
// std::invalid_argument when the message has no chat id.
boost::asio::awaitable<void> take_webhook_message(boost::json::object message);

}  // namespace vexo::routers
