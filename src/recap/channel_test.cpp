#include "channel.h"
#include "clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace halvo::recap {
namespace {

TEST(Channel, ClosesOnlyWhenEverySenderIsReleasedAndDrained) {
  auto [tx, rx] = make_channel<Frame>();
  Sender<Frame> second = tx;
  ASSERT_TRUE(tx.send(Frame{1, 2}));
  tx.reset();
  Frame f;
  EXPECT_EQ(rx.recv_for(f, Millis(1)), RecvStatus::kItem);
  EXPECT_EQ(f, (Frame{1, 2}));
  EXPECT_EQ(rx.try_recv(f), RecvStatus::kTimeout);  // one sender is still alive
  ASSERT_TRUE(second.send(Frame{3}));
  second.reset();
  EXPECT_EQ(rx.try_recv(f), RecvStatus::kItem);  // queued items are delivered before the close
  EXPECT_EQ(rx.try_recv(f), RecvStatus::kClosed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<Frame>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(Frame{1}));
}

TEST(Channel, AWaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<Frame>();
  std::thread t([tx = std::move(tx)]() mutable { tx.reset(); });
  Frame f;
  EXPECT_EQ(rx.recv(f), RecvStatus::kClosed);
  t.join();
}

TEST(Channel, AWakeThresholdWakesTheReceiverOncePerBatch) {
  auto [tx, rx] = make_channel<Frame>();
  rx.set_wake_threshold(3);
  Frame f;
  // Below the threshold a timed receive still takes what is there when it gives up.
  ASSERT_TRUE(tx.send(Frame{1}));
  EXPECT_EQ(rx.recv_for(f, Millis(1)), RecvStatus::kItem);
  EXPECT_EQ(f, Frame{1});
  // A waiting receive returns once the third item is queued (the long wait is a safety net).
  std::thread t([&tx] {
    for (std::int16_t i = 2; i <= 4; ++i) (void)tx.send(Frame{i});
  });
  EXPECT_EQ(rx.recv_for(f, std::chrono::seconds(60)), RecvStatus::kItem);
  t.join();
  EXPECT_EQ(f, Frame{2});
  EXPECT_EQ(rx.try_recv(f), RecvStatus::kItem);
  EXPECT_EQ(rx.try_recv(f), RecvStatus::kItem);
  EXPECT_EQ(f, Frame{4});
  // Closing wakes it with fewer items queued; they come before the close.
  ASSERT_TRUE(tx.send(Frame{5}));
  std::thread closer([tx = std::move(tx)]() mutable { tx.reset(); });
  EXPECT_EQ(rx.recv_for(f, std::chrono::seconds(60)), RecvStatus::kItem);
  EXPECT_EQ(f, Frame{5});
  EXPECT_EQ(rx.recv_for(f, std::chrono::seconds(60)), RecvStatus::kClosed);
  closer.join();
}

}  // namespace
}  // namespace halvo::recap
