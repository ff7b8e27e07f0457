#include "vexo/database/conversations.h"

namespace vexo::database {

bool delete_conversation(Session& session, std::string_view conversation_id) {
  auto messages = session.prepare("DELETE FROM message WHERE conversation_id = ?");
  messages.bind(1, conversation_id).run();
  auto conversation = session.prepare("DELETE FROM conversation WHERE id = ?");
  conversation.bind(1, conversation_id).run();
  return session.database().changes() > 0;
}

}  // namespace vexo::database
