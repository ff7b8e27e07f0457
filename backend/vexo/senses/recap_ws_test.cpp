// The meeting stream endpoint /ws/recap/{channel} over a real server on loop-back, with its relay
// against the fake cloud's dictation socket.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <cstdio>

#include "net/app.h"
#include "net/client.h"
#include "net/server.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/test_support.h"

namespace vexo::senses {
namespace {

using namespace test_support;
using llm::fake_cloud::run;
using Health = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kToken = "recap-test-token";
constexpr const char* kRecap = "44444444-4444-4444-8444-444444444444";

class RecapWsTest : public RecapTest {
 protected:
  void SetUp() override {
    RecapTest::SetUp();
    ::setenv("HALVO_PHONE_BACKEND_TOKEN", kToken, 1);
    app_.include(routers::recap_ws_router());
    server_ = std::make_unique<net::Server>(net::io(), app_);
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
  }
  void TearDown() override {
    server_->stop();
    ::unsetenv("HALVO_PHONE_BACKEND_TOKEN");
    RecapTest::TearDown();
  }
  std::string url(const std::string& channel, const std::string& query) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/recap/" + channel + "?" + query;
  }
  std::string stream_url(const std::string& channel) const {
    return url(channel, std::string("token=") + kToken + "&recap_id=" + kRecap + "&language=fr");
  }

  net::App app_;
  std::unique_ptr<net::Server> server_;
  std::uint16_t port_ = 0;
};

// The handshake's error text, or "accepted".
net::awaitable<std::string> handshake(std::string url) {
  std::string result = "accepted";
  try {
    auto ws = co_await net::ws_connect(url);
    co_await ws->close();
  } catch (const net::ClientError& e) {
    result = e.what();
  }
  co_return result;
}

TEST_F(RecapWsTest, RefusedBeforeAcceptingWith403) {
  const std::string good = std::string("token=") + kToken;
  struct Case {
    const char* name;
    std::string channel;
    std::string query;
  } cases[] = {
      {"unknown channel", "speaker", good},
      {"channel names are case-sensitive", "MIC", good},
      {"no token", "mic", ""},
      {"wrong token", "mic", "token=nope"},
      {"token of another case", "system", "token=RECAP-TEST-TOKEN"},
      {"meeting id that climbs out", "mic", good + "&recap_id=..%2F..%2Fadmin"},
      {"meeting id with a dot", "mic", good + "&recap_id=a.b"},
      {"meeting id of 129 characters", "mic", good + "&recap_id=" + std::string(129, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(run(handshake(url(c.channel, c.query))),
                ::testing::HasSubstr("handshake refused: 403"));
  }
  EXPECT_TRUE(recorder->messages.empty());
  EXPECT_TRUE(fake().log({{"path_prefix", "/api/v1/voice"}}).empty());
}

TEST_F(RecapWsTest, AcceptsTheMeetingIdsTheCaptureAccepts) {
  const std::string good = std::string("token=") + kToken;
  for (const std::string& id : {std::string("meeting_2026-12-16"), std::string(128, 'm'),
                               std::string(kRecap)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run(handshake(url("mic", good + "&recap_id=" + id))), "accepted");
  }
}

TEST_F(RecapWsTest, SignedOutIsAcceptedThenClosed1011AfterOneFailedReport) {
  for (const char* channel : {"mic", "system"}) {
    SCOPED_TRACE(channel);
    std::optional<int> code;
    std::string reason;
    run([&]() -> net::awaitable<void> {
      auto ws = co_await net::ws_connect(stream_url(channel));
      co_await ws->send_binary(std::string(4, 1));
      EXPECT_FALSE(co_await ws->read());
      code = ws->close_code();
      reason = ws->close_reason();
    }());
    EXPECT_EQ(code, 1011);
    EXPECT_EQ(reason, "dictation relay unavailable");
    EXPECT_EQ(recorder->health(channel), (Health{{"failed", "initial connect failed"}}));
  }
  EXPECT_TRUE(streams().empty());
}

TEST_F(RecapWsTest, StreamsAudioInOrderSkipsEmptyFramesAndTagsTranscriptsWithTheChannel) {
  signed_in();
  fake().admin(
      "POST", "dictation/script",
      json::object{{"steps", json::array{json::object{{"after_frames", 2}, {"buffer", "allô"}}}}});
  run([&]() -> net::awaitable<void> {
    auto ws = co_await net::ws_connect(stream_url("system"));
    // Sent before the relay is up (the system channel waits first): they wait in the connection.
    co_await ws->send_binary(std::string(5760, 'a'));
    co_await ws->send_binary("");
    co_await ws->send_text("");
    co_await ws->send_text(R"({"type":"end_of_speech"})");
    co_await ws->send_binary(std::string(960, 'b'));
    EXPECT_TRUE(
        co_await eventually([&] { return !recorder->of_type("transcription_update").empty(); }));
    co_await ws->close();
    EXPECT_TRUE(co_await eventually([&] {
      auto s = streams();
      return s.size() == 1 && !s[0].at("closed").is_null();
    }));
  }());
  const auto t = recorder->of_type("transcription_update");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].at("text"), std::string("allô"));
  EXPECT_EQ(t[0].at("source"), std::string("other"));
  EXPECT_EQ(t[0].at("recap_id"), std::string(kRecap));
  EXPECT_TRUE(t[0].at("is_final").as_bool());
  const auto s = streams().at(0).as_object();
  std::vector<std::string> frames;
  for (const auto& f : s.at("frames").as_array()) {
    frames.push_back(f.at("kind") == std::string("binary")
                         ? std::to_string(f.at("bytes").as_int64())
                         : std::string(f.at("text").as_string()));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"5760", R"({"type":"end_of_speech"})", "960"}));
  EXPECT_EQ(s.at("closed").at("code").as_int64(), 1000);
  EXPECT_EQ(recorder->health("system"), (Health{{"ok", ""}}));
}

TEST_F(RecapWsTest, TheSystemChannelConnectsToTheCloudAfterItsDelayTheMicrophoneAtOnce) {
  signed_in();
  recap_timings().system_connect_delay = 600ms;
  for (const char* channel : {"mic", "system"}) {
    SCOPED_TRACE(channel);
    const auto before = streams().size();
    std::chrono::steady_clock::duration took{};
    run([&]() -> net::awaitable<void> {
      auto ws = co_await net::ws_connect(stream_url(channel));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(co_await eventually([&] { return streams().size() > before; }));
      took = std::chrono::steady_clock::now() - start;
      co_await ws->close();
    }());
    if (std::string(channel) == "mic") {
      EXPECT_LT(took, 600ms);
    } else {
      EXPECT_GE(took, 600ms);
    }
  }
}

TEST_F(RecapWsTest, StallWatcherReportsOneStallPerSilenceAndOneResumption) {
  signed_in();
  const auto threshold = recap_timings().stall_threshold;  // 100 ms here
  struct Case {
    const char* name;
    bool resumes;  // audio comes back after the pause
    Health want;
  } cases[] = {
      {"text only during the pause", false, {{"stalled", "no inbound audio for 0.1s"}}},
      {"pause and resume",
       true,
       {{"stalled", "no inbound audio for 0.1s"}, {"ok", "data resumed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder->messages.clear();
    std::size_t after_disconnect = 0;
    run([&]() -> net::awaitable<void> {
      auto ws = co_await net::ws_connect(stream_url("mic"));
      co_await ws->send_binary(std::string(960, 1));
      // Past the threshold, with text messages that do not count as audio.
      // (Well past it: the watcher's ticks may come late on a loaded machine.)
      const auto end = std::chrono::steady_clock::now() + threshold * 3;
      while (std::chrono::steady_clock::now() < end) {
        co_await ws->send_text(R"({"type":"end_of_speech"})");
        co_await pause_for(10ms);
      }
      if (c.resumes) {
        // Audio again, steadily, long enough for the watcher to see it.
        const auto until = std::chrono::steady_clock::now() + threshold;
        while (std::chrono::steady_clock::now() < until) {
          co_await ws->send_binary(std::string(960, 2));
          co_await pause_for(10ms);
        }
      }
      co_await ws->close();
      co_await pause_for(threshold * 2);
      after_disconnect = recorder->health("mic").size();
    }());
    Health h = recorder->health("mic");
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.front(), (std::pair<std::string, std::string>{"ok", ""}));
    h.erase(h.begin());
    // The stall's detail holds the silence measured at the watcher's tick: at least the
    // threshold, more when the tick came late.
    for (auto& [state, detail] : h) {
      if (state != "stalled") continue;
      double seconds = 0;
      EXPECT_EQ(std::sscanf(detail.c_str(), "no inbound audio for %lfs", &seconds), 1) << detail;
      EXPECT_GE(seconds, 0.1) << detail;
      EXPECT_LT(seconds, 0.3) << detail;
      detail = "no inbound audio for 0.1s";
    }
    EXPECT_EQ(h, c.want);
    // Nothing more once the client has gone.
    EXPECT_EQ(after_disconnect, c.want.size() + 1);
  }
}

}  // namespace
}  // namespace vexo::senses
