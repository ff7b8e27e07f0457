/*
 * Hands out one shared mutex per channel id. A list in insertion order owns the entries and an
 * index of iterators finds them by id, so both must change together.
 */
#include "vexo/utils/channel_locks.h"

namespace vexo::utils {

bool ChannelLockMap::contains(std::string_view channel_id) const {
  return index_.find(std::string(channel_id)) != index_.end();
}

std::shared_ptr<AsyncMutex> get_channel_lock(ChannelLockMap& locks, std::string_view channel_id) {
  std::string id(channel_id);
  if (const auto found = locks.index_.find(id); found != locks.index_.end()) {
    return found->second->second;
  }
  for (auto it = locks.entries_.begin();
       it != locks.entries_.end() && locks.entries_.size() >= CHANNEL_LOCK_CAP;) {
    if (it->second->is_locked()) {
      ++it;
      continue;
    }
    // The index entry goes first, because its key is read from the list node that the next line
    // destroys.
    locks.index_.erase(it->first);
    it = locks.entries_.erase(it);
  }
  auto lock = std::make_shared<AsyncMutex>();
  locks.entries_.emplace_back(id, lock);
  locks.index_.emplace(std::move(id), std::prev(locks.entries_.end()));
  return lock;
}

}  // namespace vexo::utils
