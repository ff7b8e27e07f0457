// The outbound side of messaging: one interface, MessageChannel, that each platform's adapter
// implements, and the records it exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo::messaging {

struct ChannelCapabilities {
  std::size_t max_message_length = 4096;  // characters
  bool supports_images = false;
  bool supports_attachments = false;
  bool supports_reactions = false;
  bool supports_threads = false;
};

// A platform-independent message record offered beside the interface.
struct UnifiedMessage {
  std::string channel_id;
  std::string direction;
  std::string sender;
  std::string recipient;
  std::string content;
  boost::json::object metadata;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
};

// An adapter holds no state: whether it is configured, and its credentials, are read from the
// settings at each call. Thread: the loop thread only.
class MessageChannel {
 public:
  virtual ~MessageChannel() = default;
  virtual std::string channel_id() const = 0;
  virtual std::string display_name() const = 0;
  virtual ChannelCapabilities capabilities() const = 0;
  virtual bool is_configured() const = 0;
  // Sends `content` to `to` (may be empty: the linked recipient where the platform has one).
  // Returns the adapter's result map; throws std::invalid_argument for a missing recipient and
  // the platform's errors for a refusal.
  virtual boost::asio::awaitable<boost::json::object> send(std::string to, std::string content,
                                                           boost::json::object metadata) = 0;
};

}  // namespace vexo::messaging
