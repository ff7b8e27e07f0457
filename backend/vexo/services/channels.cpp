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
