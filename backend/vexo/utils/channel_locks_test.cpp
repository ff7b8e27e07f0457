/*
 * Checks which locks the map keeps, drops or adds around CHANNEL_LOCK_CAP. The tests fill a map
 * with unheld locks, hold some of them through a short-lived event loop, ask for one more id, and
 * then look at the size and at the ids that remain.
 */
#include "vexo/utils/channel_locks.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vexo::utils {
namespace {

namespace asio = boost::asio;

// Takes `lock` on a fresh loop and leaves it held.
void hold(const std::shared_ptr<AsyncMutex>& lock) {
  asio::io_context io;
  // Nobody else holds the mutex, so the coroutine ends within run(), and the mutex stays locked
  // since nothing here calls unlock.
  asio::co_spawn(io, lock->lock(), asio::detached);
  io.run();
  ASSERT_TRUE(lock->is_locked());
}

ChannelLockMap filled(std::size_t n) {
  ChannelLockMap locks;
  for (std::size_t i = 0; i < n; ++i) get_channel_lock(locks, "chat-" + std::to_string(i));
  return locks;
}

TEST(ChannelLocks, SameChannelSameLock) {
  ChannelLockMap locks;
  const auto a = get_channel_lock(locks, "a");
  EXPECT_EQ(get_channel_lock(locks, "a"), a);
  EXPECT_NE(get_channel_lock(locks, "b"), a);
  EXPECT_FALSE(a->is_locked());
  EXPECT_EQ(locks.size(), 2u);
}

TEST(ChannelLocks, FullMapEvictsTheOldestUnheldEntry) {
  auto locks = filled(CHANNEL_LOCK_CAP);
  get_channel_lock(locks, "new");
  // One removal is enough: 1024 entries become 1023, and the new one brings them back to 1024.
  EXPECT_EQ(locks.size(), CHANNEL_LOCK_CAP);
  EXPECT_FALSE(locks.contains("chat-0"));
  EXPECT_TRUE(locks.contains("chat-1"));
  EXPECT_EQ(locks.entries().back().first, "new");
}

TEST(ChannelLocks, HeldLocksAreNeverEvicted) {
  auto locks = filled(CHANNEL_LOCK_CAP);
  // The two oldest are held: the third oldest goes.
  const auto first = get_channel_lock(locks, "chat-0");
  const auto second = get_channel_lock(locks, "chat-1");
  hold(first);
  hold(second);
  get_channel_lock(locks, "new");
  EXPECT_TRUE(locks.contains("chat-0"));
  EXPECT_TRUE(locks.contains("chat-1"));
  EXPECT_FALSE(locks.contains("chat-2"));
  EXPECT_EQ(locks.size(), CHANNEL_LOCK_CAP);
  // The same pointer shows that the held lock was kept, not replaced by a new one under the same
  // id.
  EXPECT_EQ(get_channel_lock(locks, "chat-0"), first);
}

TEST(ChannelLocks, AllHeldMapGrowsPastTheBound) {
  auto locks = filled(CHANNEL_LOCK_CAP);
  // Holding changes the mutex an entry points to, not the list, so the iteration stays valid.
  for (const auto& [id, lock] : locks.entries()) hold(lock);
  get_channel_lock(locks, "new");
  EXPECT_EQ(locks.size(), CHANNEL_LOCK_CAP + 1);
  // A known id never evicts anything.
  get_channel_lock(locks, "chat-5");
  EXPECT_EQ(locks.size(), CHANNEL_LOCK_CAP + 1);
}

TEST(ChannelLocks, OverfullMapShrinksBelowTheBoundOnceLocksAreFree) {
  auto locks = filled(CHANNEL_LOCK_CAP);
  for (const auto& [id, lock] : locks.entries()) hold(lock);
  // Every entry is held, so nothing can be removed and the two new ids take the map from 1024 to
  // 1026.
  hold(get_channel_lock(locks, "x1"));
  hold(get_channel_lock(locks, "x2"));
  ASSERT_EQ(locks.size(), CHANNEL_LOCK_CAP + 2);
  for (const auto& [id, lock] : locks.entries()) {
    if (lock->is_locked()) lock->unlock();
  }
  get_channel_lock(locks, "x3");
  // Three removed (size 1026 → 1023), then the new one added.
  EXPECT_EQ(locks.size(), CHANNEL_LOCK_CAP);
  // Removal runs oldest first, so chat-0 to chat-2 go and chat-3 is the first to stay.
  EXPECT_FALSE(locks.contains("chat-2"));
  EXPECT_TRUE(locks.contains("chat-3"));
  EXPECT_TRUE(locks.contains("x3"));
}

}  // namespace
}  // namespace vexo::utils
