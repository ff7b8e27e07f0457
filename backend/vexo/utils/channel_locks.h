// Bounded per-channel locks: one AsyncMutex per channel id (a messaging chat, a coding session),
// held around one agent run so that the runs of one channel never overlap.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vexo/utils/async_mutex.h"

namespace vexo::utils {

inline constexpr std::size_t CHANNEL_LOCK_CAP = 1024;

// Channel id → lock, in insertion order. Owned by its caller (each router keeps its own).
class ChannelLockMap {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<AsyncMutex>>;

  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view channel_id) const;
  // Entries oldest first.
  const std::list<Entry>& entries() const { return entries_; }

 private:
  friend std::shared_ptr<AsyncMutex> get_channel_lock(ChannelLockMap&, std::string_view);
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The lock of `channel_id` in `locks`, created unlocked when missing. Before adding a new id to
// a map holding CHANNEL_LOCK_CAP or more entries, unheld locks are removed oldest first until
// fewer than CHANNEL_LOCK_CAP remain; held locks are never removed, so the map can grow past the
// bound while all its locks are held. Runs without suspension (call it on the loop's thread).
std::shared_ptr<AsyncMutex> get_channel_lock(ChannelLockMap& locks, std::string_view channel_id);

}  // namespace vexo::utils
