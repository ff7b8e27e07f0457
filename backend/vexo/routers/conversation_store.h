// Writing a conversation's metadata to the cloud without its messages (the task runs'
// conversations, which the conversation list does not show).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vexo::routers {

struct ConversationMeta {
  std::string id;
  std::string title;
  std::optional<std::string> created_at;  // accepted, not sent
  std::optional<std::string> updated_at;
  std::string summary;  // sent when not empty
  std::optional<std::string> project_id;
  bool vexo_activated = false;
};

// Upserts the row's metadata. Without an available client it logs the warning "Halvo not
// available, cannot save conversation" and returns; without an organisation, "No org_id
// available, cannot save conversation". Cloud failures pass to the caller.
boost::asio::awaitable<void> save_conversation(ConversationMeta meta);

}  // namespace vexo::routers
