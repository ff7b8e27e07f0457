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

}  // namespace
}  // namespace halvo::recap
