// Integrity kept by code, since SQLite's foreign-key enforcement is off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexo/database/db.h"

namespace vexo::database {

// Deletes a conversation together with its messages, in the session's transaction (the
// caller commits). Returns false when no such conversation exists.
bool delete_conversation(Session& session, std::string_view conversation_id);

// A retrieval context pinned to a conversation: the context entry's id and name.
struct PinnedContext {
  std::string id;
  std::string name;
};

// The contexts pinned to a conversation, oldest pin first; pins whose context entry is gone
// are left out.
std::vector<PinnedContext> pinned_contexts(Session& session, std::string_view conversation_id);
// Pins a context to a conversation (nothing when it is pinned already). False, and nothing
// written, when no context entry has that id.
bool pin_context(Session& session, std::string_view conversation_id, std::string_view context_id);
// Removes one pin (nothing when absent), or every pin of the conversation.
void unpin_context(Session& session, std::string_view conversation_id, std::string_view context_id);
void unpin_all_contexts(Session& session, std::string_view conversation_id);

}  // namespace vexo::database
