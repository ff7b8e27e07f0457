/*
 * Keeps the agent contexts of the conversations and a bounded map of chats reported as streaming.
 * A list holds the contexts in insertion order and a hash index maps each id to its list node, so
 * both must change together. Resuming a session refreshes its last-active time, which the cleanup
 * later compares with its cutoff; a request without a known id creates a context under a new id
 * and announces it to the hooks.
 */
#include "vexo/hub/sessions.h"

#include <algorithm>

#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/agent/hooks.h"

namespace vexo {

AgentContextPtr SessionTable::find(std::string_view id) const {
  const auto it = index_.find(std::string(id));
  return it == index_.end() ? nullptr : it->second->second;
}

void SessionTable::put(std::string id, AgentContextPtr ctx) {
  if (const auto it = index_.find(id); it != index_.end()) {
    it->second->second = std::move(ctx);
    return;
  }
  order_.emplace_back(id, std::move(ctx));
  // List iterators stay valid while other entries come and go, so the index can store them. The id
  // was copied into the list above, which leaves it free to be moved here.
  index_.emplace(std::move(id), std::prev(order_.end()));
}

bool SessionTable::erase(std::string_view id) {
  const auto it = index_.find(std::string(id));
  if (it == index_.end()) return false;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

void SessionTable::clear() {
  index_.clear();
  order_.clear();
}

SessionTable& sessions() {
  static SessionTable table;
  return table;
}

std::string new_uuid4() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

AgentContextPtr new_context(std::string sequence_id) {
  auto ctx = std::make_shared<AgentContext>();
  ctx->sequence_id = std::move(sequence_id);
  ctx->session_id = new_uuid4();
  const auto now = net::system_now();
  ctx->current_time = local_iso_time(now);
  ctx->last_active = now;
  return ctx;
}

std::pair<std::string, AgentContextPtr> get_or_create_session(
    std::optional<std::string> sequence_id, std::optional<std::string> agent_id) {
  auto& table = sessions();
  if (sequence_id) {
    // A resumed session ignores agent_id: no profile is loaded and a malformed id does not throw.
    if (auto ctx = table.find(*sequence_id)) {
      ctx->last_active = net::system_now();
      return {*sequence_id, ctx};
    }
  }
  std::optional<AgentProfile> profile;
  if (agent_id) profile = load_profile(*agent_id);  // a malformed id throws here

  auto ctx = new_context(new_uuid4());
  if (profile) {
    ctx->agent_name = profile->name;
    ctx->profile = std::move(profile);
  }
  table.put(ctx->sequence_id, ctx);

  boost::json::object data{{"sequence_id", ctx->sequence_id}};
  if (agent_id) {
    data["agent_id"] = *agent_id;
  } else {
    data["agent_id"] = nullptr;
  }
  data["agent_name"] = ctx->agent_name;
  get_hook_registry().emit_background(HookPayload(HookEvent::SESSION_NEW, std::move(data)));
  return {ctx->sequence_id, ctx};
}

int cleanup_stale_sessions() {
  const auto cutoff = net::system_now() - std::chrono::hours(SESSION_TTL_HOURS);
  auto& table = sessions();
  std::vector<std::string> stale;
  for (const auto& [id, ctx] : table) {
    // Strictly older: a session last active exactly 24 hours ago stays. The ids are collected
    // first because erasing inside this loop would invalidate its iterator.
    if (ctx->last_active < cutoff) stale.push_back(id);
  }
  for (const auto& id : stale) table.erase(id);
  if (!stale.empty()) spdlog::info("Cleaned up {} stale sessions (>24h)", stale.size());
  return static_cast<int>(stale.size());
}

std::map<std::string, ActiveChat>& active_chats() {
  static std::map<std::string, ActiveChat> chats;
  return chats;
}

std::string clip_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte cut off. While it is a continuation byte (10xxxxxx) the cut moves
  // back: "aé" is 61 c3 a9, so with max_bytes 2 the cut goes from 2 to 1 and leaves "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

void remember_active_chat(const std::string& id, ActiveChat chat, double now) {
  auto& chats = active_chats();
  std::erase_if(chats, [now](const auto& e) { return now - e.second.last_seen > kActiveChatMaxAge; });
  if (!chats.contains(id)) {
    // Only a new id needs room: with 256 entries one is evicted, and the insert below brings the
    // table back to 256.
    while (chats.size() >= kMaxActiveChats) {
      auto oldest = std::min_element(chats.begin(), chats.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      chats.erase(oldest);
    }
  }
  chat.title = clip_utf8(chat.title, kMaxActiveChatTitleLength);
  chat.phase = clip_utf8(chat.phase, kMaxActiveChatPhaseLength);
  chats[id] = std::move(chat);
}

}  // namespace vexo
