// The process-wide registry of the outbound messaging channels, in registration order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "vexo/channels/messaging/channel.h"

namespace vexo::messaging {

class ChannelRegistry {
 public:
  // Stores the adapter under its channel_id; a second one of that id replaces the first in
  // its place.
  void register_channel(std::shared_ptr<MessageChannel> channel);
  // Nothing for an unknown id.
  std::shared_ptr<MessageChannel> get(std::string_view channel_id) const;
  std::vector<std::shared_ptr<MessageChannel>> get_configured() const;
  // [{channel_id, display_name, configured, max_length}] in registration order.
  boost::json::array list_all() const;
  // Sends through one adapter and emits `message:sent` in the background. Throws
  // std::invalid_argument "Unknown channel: …" or "Channel '…' is not configured (missing API
  // keys/tokens)" before sending; the adapter's errors reach the caller unchanged.
  boost::asio::awaitable<boost::json::object> send(std::string channel_id, std::string to,
                                                   std::string content,
                                                   boost::json::object metadata = {});
  void clear() { channels_.clear(); }

 private:
  std::vector<std::shared_ptr<MessageChannel>> channels_;
};

// Thread: the loop thread only.
ChannelRegistry& get_channel_registry();

// Registers one adapter of each kind: telegram, sms, email, discord, imessage.
void register_all_channels();

}  // namespace vexo::messaging
