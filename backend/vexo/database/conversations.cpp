/*
 * Deletes conversations and manages the contexts pinned to them, running every statement on the
 * caller's session. The first write opens a transaction there and no function here commits it, so
 * the caller must, or the changes are rolled back when the session closes.
 */
#include "vexo/database/conversations.h"

#include "vexo/database/db_time.h"

namespace vexo::database {

bool delete_conversation(Session& session, std::string_view conversation_id) {
  auto messages = session.prepare("DELETE FROM message WHERE conversation_id = ?");
  messages.bind(1, conversation_id).run();
  auto conversation = session.prepare("DELETE FROM conversation WHERE id = ?");
  conversation.bind(1, conversation_id).run();
  // The count is that of the latest DELETE, so the conversation has to go last; otherwise its
  // messages would decide the result.
  return session.database().changes() > 0;
}

std::vector<PinnedContext> pinned_contexts(Session& session, std::string_view conversation_id) {
  // The inner join drops pins without a context entry, and rowid orders pins that share the same
  // attached_at.
  auto q = session.prepare(
      "SELECT e.id, e.name FROM conversation_context AS c JOIN context_entry AS e "
      "ON e.id = c.context_id WHERE c.conversation_id = ? ORDER BY c.attached_at, c.rowid");
  q.bind(1, conversation_id);
  std::vector<PinnedContext> out;
  while (q.step()) out.push_back({q.column_text(0), q.column_text(1)});
  return out;
}

bool pin_context(Session& session, std::string_view conversation_id, std::string_view context_id) {
  auto entry = session.prepare("SELECT 1 FROM context_entry WHERE id = ?");
  // Checked before the INSERT is prepared, because preparing a write already opens the
  // transaction.
  if (!entry.bind(1, context_id).step()) return false;
  auto pin = session.prepare(
      "INSERT INTO conversation_context (conversation_id, context_id, attached_at) "
      "VALUES (?, ?, ?) ON CONFLICT (conversation_id, context_id) DO NOTHING");
  // Pinning again keeps the first attached_at, so the context holds its place in pinned_contexts.
  pin.bind(1, conversation_id).bind(2, context_id).bind(3, utc_now()).run();
  return true;
}

void unpin_context(Session& session, std::string_view conversation_id, std::string_view context_id) {
  auto q = session.prepare(
      "DELETE FROM conversation_context WHERE conversation_id = ? AND context_id = ?");
  q.bind(1, conversation_id).bind(2, context_id).run();
}

void unpin_all_contexts(Session& session, std::string_view conversation_id) {
  auto q = session.prepare("DELETE FROM conversation_context WHERE conversation_id = ?");
  q.bind(1, conversation_id).run();
}

}  // namespace vexo::database
