// The event socket and the hub's broadcast over real WebSocket connections on loopback.
#include "vexo/hub/event_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "net/app.h"
#include "net/client.h"
#include "net/server.h"
#include "vexo/agent/test_support.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/camera_manager.h"
#include "vexo/senses/sensory_hub.h"

namespace vexo {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::run_io;

// Waits (on the loop) until `pred` holds; false if it still does not after `limit`.
template <class Pred>
net::awaitable<bool> wait_until(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await net::sleep_for(1ms);
  }
  co_return true;
}

class EventSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::install_test_settings(dir_.path() / "data");
    auto& hub = ws_manager();
    hub.active_connections.clear();
    hub.is_speaking = false;
    hub.active_sequence_id.reset();
    net::Router r;
    add_event_socket_routes(r);
    app_.include(r);
  }
  void TearDown() override {
    if (server_) server_->stop();
    ws_manager().active_connections.clear();
    test_support::run_io_for(5ms);
  }
  std::string start_server() {
    server_ = std::make_unique<net::Server>(net::io(), app_);
    const auto port = server_->listen("127.0.0.1", 0);
    server_->start();
    return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  }

  test_support::TempDir dir_;
  net::App app_;
  std::unique_ptr<net::Server> server_;
};

net::awaitable<std::string> next_text(const net::WebSocketPtr& ws) {
  auto m = co_await ws->read();
  co_return m ? m->data : std::string("(closed)");
}

TEST_F(EventSocketTest, HandlesTheWindowMessages) {
  const std::string url = start_server();
  run_io([&]() -> net::awaitable<void> {
    auto& hub = ws_manager();
    auto ws = co_await net::ws_connect(url);
    EXPECT_TRUE(co_await wait_until([&] { return hub.active_connections.size() == 1; }));

    // Each step ends with a ping: its pong shows that the messages before it were handled.
    auto step = [&](std::string msg) -> net::awaitable<std::string> {
      co_await ws->send_text(std::move(msg));
      co_await ws->send_text(R"({"type":"ping"})");
      co_return co_await next_text(ws);
    };
    EXPECT_EQ(co_await step(R"({"type":"set_active_sequence","sequence_id":"seq-1"})"),
              R"({"type":"pong"})");
    EXPECT_EQ(hub.active_sequence_id, "seq-1");
    hub.is_speaking = true;
    co_await step(R"({"type":"audio_playback_ended"})");
    EXPECT_FALSE(hub.is_speaking);
    co_await step(R"({"type":"set_active_sequence"})");
    EXPECT_FALSE(hub.active_sequence_id);
    // Senses: each opens with its hub channel and is acknowledged, also when already open;
    // an unknown sense gets no answer; closing moves store and channel together.
    auto& senses_hub = senses::get_sensory_hub();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(co_await step(R"({"type":"sense_activated","sense":"camera"})"),
                R"({"type":"sense_ack","sense":"camera","active":true})");
      EXPECT_EQ(co_await next_text(ws), R"({"type":"pong"})");
      EXPECT_EQ(co_await step(R"({"type":"sense_activated","sense":"audio"})"),
                R"({"type":"sense_ack","sense":"audio","active":true})");
      EXPECT_EQ(co_await next_text(ws), R"({"type":"pong"})");
    }
    EXPECT_TRUE(senses::get_camera_manager().is_active());
    EXPECT_TRUE(senses::get_audio_manager().is_active());
    EXPECT_EQ(senses_hub.get_channel("video_camera")->state, senses::ChannelState::listening);
    EXPECT_EQ(senses_hub.get_channel("audio_mic")->state, senses::ChannelState::listening);
    EXPECT_EQ(co_await step(R"({"type":"sense_activated","sense":"screen"})"), R"({"type":"pong"})");
    EXPECT_EQ(co_await step(R"({"type":"sense_deactivated","sense":"camera"})"), R"({"type":"pong"})");
    EXPECT_EQ(co_await step(R"({"type":"sense_deactivated","sense":"audio"})"), R"({"type":"pong"})");
    EXPECT_FALSE(senses::get_camera_manager().is_active());
    EXPECT_FALSE(senses::get_audio_manager().is_active());
    EXPECT_FALSE(senses_hub.is_channel_active("video_camera"));
    EXPECT_FALSE(senses_hub.is_channel_active("audio_mic"));
    // A request to open a sense reaches every window, the sender included.
    auto listener = co_await net::ws_connect(url);
    EXPECT_TRUE(co_await wait_until([&] { return hub.active_connections.size() == 2; }));
    EXPECT_EQ(co_await step(R"({"type":"activate_sense_request","sense":"audio"})"),
              R"({"type":"activate_sense","sense":"audio"})");
    EXPECT_EQ(co_await next_text(ws), R"({"type":"pong"})");
    EXPECT_EQ(co_await next_text(listener), R"({"type":"activate_sense","sense":"audio"})");
    co_await listener->close();
    EXPECT_TRUE(co_await wait_until([&] { return hub.active_connections.size() == 1; }));
    // Other types, non-object JSON and binary frames are ignored.
    co_await ws->send_binary("\x01\x02");
    EXPECT_EQ(co_await step(R"({"type":"chat","message":"hi"})"), R"({"type":"pong"})");
    EXPECT_EQ(co_await step(R"([1,2])"), R"({"type":"pong"})");

    // A window that closes leaves the hub.
    auto other = co_await net::ws_connect(url);
    EXPECT_TRUE(co_await wait_until([&] { return hub.active_connections.size() == 2; }));
    co_await other->close();
    EXPECT_TRUE(co_await wait_until([&] { return hub.active_connections.size() == 1; }));

    // A text that is not JSON ends the connection.
    co_await ws->send_text("not json");
    EXPECT_EQ(co_await next_text(ws), "(closed)");
    EXPECT_TRUE(co_await wait_until([&] { return hub.active_connections.empty(); }));
  }());
}

TEST_F(EventSocketTest, AStalledWindowIsDroppedWhileTheOthersGetEveryMessageInOrder) {
  // A window that does not read: its writes stall once the socket buffers are full, and the
  // stalled write closes it after this time-out.
  // Long enough that a reading window never hits it on a loaded machine (readers, writers and
  // the server share this test's one thread).
  app_.limits.ws_write_timeout = 2s;
  const std::string url = start_server();
  constexpr int kMessages = 1500;
  const std::string pad(16 * 1024, 'x');  // enough in all to fill a loopback socket's buffers

  run_io([&]() -> net::awaitable<void> {
    auto& hub = ws_manager();
    auto a = co_await net::ws_connect(url);
    auto stalled = co_await net::ws_connect(url);
    auto c = co_await net::ws_connect(url);
    EXPECT_TRUE(co_await wait_until([&] { return hub.active_connections.size() == 3; }));

    std::vector<int> got_a, got_c;
    auto reader = [](net::WebSocketPtr ws, std::vector<int>& got) -> net::awaitable<void> {
      while (auto m = co_await ws->read()) {
        const auto v = json::parse(m->data).as_object();
        if (v.at("type").as_string() == "seq") got.push_back(static_cast<int>(v.at("seq").as_int64()));
      }
    };
    net::spawn("reader a", reader(a, got_a));
    net::spawn("reader c", reader(c, got_c));

    for (int i = 0; i < kMessages; ++i) {
      hub.broadcast({{"type", "seq"}, {"seq", i}, {"pad", pad}});
      co_await net::sleep_for(0ms);  // let the writers and readers run
      // Reading windows keep up with real announcements; here the sender is paced by them so
      // that only the window that does not read fills its send queue.
      if (i % 64 == 63) {
        const auto behind = static_cast<std::size_t>(i + 1 - 256 > 0 ? i + 1 - 256 : 0);
        const bool kept_up = co_await wait_until(
            [&] { return got_a.size() >= behind && got_c.size() >= behind; });
        if (!kept_up) {
          ADD_FAILURE() << "reading windows stopped at " << got_a.size() << " and "
                        << got_c.size() << " of " << i + 1 << " messages";
          co_return;
        }
      }
    }
    // Announcements go on until the stalled window has been dropped.
    const bool dropped = co_await wait_until([&] {
      hub.broadcast({{"type", "tick"}});
      return hub.active_connections.size() == 2;
    });
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(co_await wait_until(
        [&] { return got_a.size() >= kMessages && got_c.size() >= kMessages; }));
    std::vector<int> expected(kMessages);
    for (int i = 0; i < kMessages; ++i) expected[i] = i;
    EXPECT_EQ(got_a, expected);
    EXPECT_EQ(got_c, expected);
    co_await a->close();
    co_await c->close();
    (void)stalled;
  }());
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

TEST(EventSocketChat, ChatsRunInOrderWhileTheSocketReadsAndAFailureKeepsItOpen) {
  auto& hub = ws_manager();
  hub.active_connections.clear();
  int turns = 0;
  bool pong_read = false;
  EventSocketOptions options;
  options.chat = [&](AgentContext&, std::string message, const ChatChunkSink& emit) -> net::awaitable<void> {
    ++turns;
    if (message == "fail") throw std::runtime_error("prompt source down");
    co_await emit("a");
    // Goes on once the ping sent after this chat has been answered.
    co_await halvo::testing::eventually([&] { return pong_read; });
    co_await emit("b");
  };
  net::App app;
  net::Router r;
  add_event_socket_routes(r, options);
  app.include(r);
  net::Server server(net::io(), app);
  const auto port = server.listen("127.0.0.1", 0);
  server.start();
  run_io([&]() -> net::awaitable<void> {
    auto ws = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
    co_await ws->send_text(R"({"type":"chat","message":"one"})");
    co_await ws->send_text(R"({"type":"chat","message":"fail"})");
    co_await ws->send_text(R"({"type":"ping"})");
    std::vector<json::object> got;
    for (int i = 0; i < 8; ++i) {
      got.push_back(json::parse(co_await next_text(ws)).as_object());
      if (got.back().at("type") == "pong") pong_read = true;
    }
    const std::string id(got[0].at("sequence_id").as_string());
    EXPECT_EQ(got[0].at("type"), "chat_start");
    EXPECT_EQ(got[1], (json::object{{"type", "chat_chunk"}, {"content", "a"}}));
    EXPECT_EQ(got[2], (json::object{{"type", "pong"}})) << "read while the chat streams";
    EXPECT_EQ(got[3], (json::object{{"type", "chat_chunk"}, {"content", "b"}}));
    EXPECT_EQ(got[4], (json::object{{"type", "chat_end"}, {"sequence_id", id}}));
    EXPECT_EQ(got[5].at("type"), "chat_start") << "the second chat after the first";
    EXPECT_NE(got[5].at("sequence_id"), got[0].at("sequence_id"));
    EXPECT_EQ(got[6].at("content"), "\n\n❌ **Erreur:** prompt source down\n\n");
    EXPECT_EQ(got[7].at("type"), "chat_end");
    co_await ws->send_text(R"({"type":"ping"})");
    EXPECT_EQ(co_await next_text(ws), R"({"type":"pong"})") << "the failed turn left the socket open";
  }());
  server.stop();
  test_support::run_io_for(std::chrono::milliseconds(5));
  EXPECT_EQ(turns, 2);
  sessions().clear();
}

}  // namespace
}  // namespace vexo
