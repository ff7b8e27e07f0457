// Integrity kept by code, since SQLite's foreign-key enforcement is off.
#pragma once

#include <string_view>

#include "vexo/database/db.h"

namespace vexo::database {

// Deletes a conversation together with its messages, in the session's transaction (the
// caller commits). Returns false when no such conversation exists.
bool delete_conversation(Session& session, std::string_view conversation_id);

}  // namespace vexo::database
