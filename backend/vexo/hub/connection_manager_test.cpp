/*
 * Tests the event hub with fake sockets whose queues fill up and are not drained. One test
 * broadcasts to a mix of healthy, closed and overflowing sockets and checks who received what and
 * who stays listed; the other covers adding and removing connections.
 */
#include "vexo/hub/connection_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A window's socket with a bounded queue of posted messages that nobody drains.
class FakeSocket : public net::WebSocket {
 public:
  // `capacity` is the number of messages accepted before post_text starts to refuse; zero refuses
  // from the first one.
  explicit FakeSocket(std::size_t capacity, bool open = true) : capacity_(capacity), open_(open) {}
  net::awaitable<std::optional<net::WsMessage>> read() override { co_return std::nullopt; }
  net::awaitable<bool> send_text(std::string text) override { co_return post_text(std::move(text)); }
  net::awaitable<bool> send_binary(std::string) override { co_return false; }
  bool post_text(std::string text) override {
    // Returns false for a closed socket as well as a full one, so the hub has to ask is_open() to
    // tell them apart.
    if (!open_ || posted.size() >= capacity_) return false;
    posted.push_back(std::move(text));
    return true;
  }
  net::awaitable<void> close(int code, std::string) override {
    // Recorded when the coroutine runs, so a test can see both whether the hub closed the socket
    // and with which code.
    close_code_sent = code;
    open_ = false;
    co_return;
  }
  bool is_open() const override { return open_; }
  std::optional<int> close_code() const override { return std::nullopt; }
  std::string close_reason() const override { return {}; }
  std::size_t queued() const override { return posted.size(); }

  std::vector<std::string> posted;
  std::optional<int> close_code_sent;

 private:
  std::size_t capacity_;
  bool open_;
};

TEST(ConnectionManager, BroadcastSkipsAndDropsTheConnectionsThatRefuse) {
  ConnectionManager hub;
  auto a = std::make_shared<FakeSocket>(10);
  auto closed = std::make_shared<FakeSocket>(10, false);
  // Room for one message: it accepts the first broadcast and refuses the second while still open.
  auto full = std::make_shared<FakeSocket>(1);
  auto c = std::make_shared<FakeSocket>(10);
  for (const auto& ws : {a, closed, full, c}) hub.connect(ws);

  // This pass already drops `closed`, so the second one goes to the three others.
  hub.broadcast({{"type", "memory_updated"}});
  hub.broadcast({{"type", "notification"}, {"text", "é"}});
  // broadcast only spawns the close, so the code would still be unset without running the loop.
  test_support::run_io_for(2ms);  // the close of the overflowing window runs on the loop

  const std::vector<std::string> both = {R"({"type":"memory_updated"})",
                                         R"({"type":"notification","text":"é"})"};
  EXPECT_EQ(a->posted, both);
  EXPECT_EQ(c->posted, both);
  EXPECT_THAT(closed->posted, IsEmpty());
  // The refused second message is not queued later.
  EXPECT_THAT(full->posted, ElementsAre(both[0]));
  // Still open but overflowing: closed so that the window reconnects.
  EXPECT_EQ(full->close_code_sent, 1013);
  // It was not open when it refused, so the hub removed it without closing it.
  EXPECT_FALSE(closed->close_code_sent);
  // The remaining connections keep the order in which they were added.
  EXPECT_THAT(hub.active_connections, ElementsAre(a, c));
}

TEST(ConnectionManager, ConnectAndDisconnect) {
  ConnectionManager hub;
  auto a = std::make_shared<FakeSocket>(10);
  auto b = std::make_shared<FakeSocket>(10);
  hub.broadcast({{"type", "x"}});  // nobody connected: nothing happens
  hub.connect(a);
  hub.connect(b);
  // A different object with the same type: connections are matched by pointer, so neither `a` nor
  // `b` is removed.
  hub.disconnect(std::make_shared<FakeSocket>(1));  // not in the list: ignored
  hub.disconnect(a);
  EXPECT_THAT(hub.active_connections, ElementsAre(b));
  EXPECT_FALSE(hub.is_speaking);
  EXPECT_FALSE(hub.active_sequence_id);
}

}  // namespace
}  // namespace vexo
