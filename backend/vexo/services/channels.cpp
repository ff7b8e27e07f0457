#include "vexo/services/channels.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "vexo/config/settings.h"

namespace vexo::channels {

namespace json = boost::json;

// The platform clients belong to the messaging subsystem. Until they exist, each operation
// does nothing without its credentials and reports that the platform is not available with
// them, so the start-up logs say so instead of claiming a connection.
namespace {
constexpr const char* kNotAvailable = "not available in this build";
}

void ChannelRegistry::register_channel(std::string name) {
  for (const auto& n : names_) {
    if (n == name) return;
  }
  names_.push_back(std::move(name));
}

ChannelRegistry& get_channel_registry() {
  static ChannelRegistry r;
  return r;
}

void register_all_channels() {
  auto& r = get_channel_registry();
  std::string list;
  for (const char* name : {"telegram", "sms", "email", "discord", "imessage"}) {
    r.register_channel(name);
    if (!list.empty()) list += ", ";
    list += name;
  }
  spdlog::info("Messaging channels registered: {}", list);
}

namespace telegram {

boost::asio::awaitable<json::value> delete_webhook() {
  if (config::settings().TELEGRAM_BOT_TOKEN.empty()) co_return json::object{};
  throw std::runtime_error(std::string("Telegram Bot API client ") + kNotAvailable);
}

void start_polling(InboundHandler) {
  if (config::settings().TELEGRAM_BOT_TOKEN.empty()) return;
  throw std::runtime_error(std::string("Telegram polling ") + kNotAvailable);
}

boost::asio::awaitable<void> handle_polling_message(const json::object&) { co_return; }

}  // namespace telegram

namespace discord {

void start_gateway(InboundHandler) {
  if (config::settings().DISCORD_BOT_TOKEN.empty()) return;
  throw std::runtime_error(std::string("Discord gateway ") + kNotAvailable);
}

boost::asio::awaitable<void> handle_gateway_message(const json::object&) { co_return; }

}  // namespace discord

namespace bluebubbles {

boost::asio::awaitable<json::object> register_webhook(std::string) {
  const std::string error = std::string("BlueBubbles client ") + kNotAvailable;
  spdlog::warn("BlueBubbles webhook registration failed: {}", error);
  co_return json::object{{"error", error}};
}

}  // namespace bluebubbles

}  // namespace vexo::channels
