// The session table (conversation id → agent context) and the chats that the interface
// reports as streaming. Plain process-wide state used from the one event loop; no operation
// suspends.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vexo/agent/agent_context.h"

namespace vexo {

inline constexpr int SESSION_TTL_HOURS = 24;

using AgentContextPtr = std::shared_ptr<AgentContext>;

// A map that iterates in insertion order, as the sequence list shows the table.
class SessionTable {
 public:
  using Entry = std::pair<std::string, AgentContextPtr>;
  using const_iterator = std::list<Entry>::const_iterator;

  AgentContextPtr find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  // Stores `ctx` under `id`, replacing an existing entry in its place.
  void put(std::string id, AgentContextPtr ctx);
  bool erase(std::string_view id);
  void clear();
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  const_iterator begin() const { return order_.begin(); }
  const_iterator end() const { return order_.end(); }

 private:
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The process-wide session table.
// Thread: the loop thread only.
SessionTable& sessions();

// A new context for `sequence_id`: its own session id, created now (local time with its
// offset), last active now. Not put into the table.
AgentContextPtr new_context(std::string sequence_id);

// A known id: refreshes its last-active time and returns it. Otherwise (none, or unknown)
// creates a context under a new random UUID v4, named after the agent's profile when
// `agent_id` loads one (else "Zarel"), emits `session:new` in the background and returns the
// new id. Throws InvalidAgentId for a malformed agent id.
std::pair<std::string, AgentContextPtr> get_or_create_session(
    std::optional<std::string> sequence_id = std::nullopt,
    std::optional<std::string> agent_id = std::nullopt);

// Removes the sessions last active more than SESSION_TTL_HOURS ago; logs "Cleaned up <n>
// stale sessions (>24h)" when it removed any. Returns the number removed.
int cleanup_stale_sessions();

// A chat that the interface reports as streaming.
struct ActiveChat {
  std::string title;
  std::string phase;
  double last_seen = 0;  // seconds since the epoch
};

// conversation id → its report.
// Thread: the loop thread only.
std::map<std::string, ActiveChat>& active_chats();

// Bounds of active_chats: anyone on the machine can report chats (the routes need no token),
// so the table holds at most this many entries of at most these lengths, and forgets an entry
// not heard of for kActiveChatMaxAge.
inline constexpr std::size_t kMaxActiveChats = 256;
inline constexpr std::size_t kMaxActiveChatIdLength = 256;
inline constexpr std::size_t kMaxActiveChatTitleLength = 200;
inline constexpr std::size_t kMaxActiveChatPhaseLength = 64;
inline constexpr double kActiveChatMaxAge = 600;  // seconds

// Sets the entry of `id` (its title and phase cut to their bounds), after removing the entries
// older than kActiveChatMaxAge at `now` and, when the table is still full, the least recently
// seen ones.
void remember_active_chat(const std::string& id, ActiveChat chat, double now);
// The text cut to at most `max_bytes`, never inside a UTF-8 sequence.
std::string clip_utf8(std::string_view text, std::size_t max_bytes);

// A new random UUID version 4 in lower-case hyphenated form.
std::string new_uuid4();

}  // namespace vexo
