// The meeting stream endpoint /ws/recap/{channel} over a real server on loop-back, with its relay
// against the fake cloud's dictation socket.
#include <gmock/gmock.h>
#include <stdlib.h>

#include "net/app.h"
#include "net/client.h"
#include "net/server.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/test_support.h"
#include "testing/scoped_env.h"

namespace vexo::senses {
namespace {

using namespace test_support;
using llm::fake_cloud::run;
using Health = std::vector<std::pair<std::string, std::string>>;
using steady = std::chrono::steady_clock;
using Durations = std::vector<steady::duration>;

constexpr const char* kToken = "recap-test-token";
constexpr const char* kRecap = "44444444-4444-4444-8444-444444444444";

// Serves the recap router from a real server in the test process, so handshakes, close codes and
// message order are seen as a client sees them. The cloud side is the fake one that the base
// fixture's helpers reach.
class RecapWsTest : public RecapTest {
 protected:
  void SetUp() override {
    RecapTest::SetUp();
    token_env_.emplace("HALVO_PHONE_BACKEND_TOKEN", kToken);
    app_.include(routers::recap_ws_router());
    server_ = std::make_unique<net::Server>(net::io(), app_);
    // Port 0 lets the system choose a free port; `url()` builds its addresses from the number
    // returned here.
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the server stops while the token and the base fixture are still in
    // place.
    server_->stop();
    token_env_.reset();
    RecapTest::TearDown();
  }
  std::string url(const std::string& channel, const std::string& query) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/recap/" + channel + "?" + query;
  }
  std::string stream_url(const std::string& channel) const {
    return url(channel, std::string("token=") + kToken + "&recap_id=" + kRecap + "&language=fr");
  }

  // Declared before `server_`, which is built on it, so that it is destroyed after the server.
  net::App app_;
  std::unique_ptr<net::Server> server_;
  std::optional<halvo::testing::ScopedEnv> token_env_;
  std::uint16_t port_ = 0;
};

// The handshake's error text, or "accepted".
net::awaitable<std::string> handshake(std::string url) {
  // A refused upgrade surfaces as a ClientError from `ws_connect`, and its text becomes the result
  // so that callers can match the status. Other exceptions pass through and fail the test.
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
  // Rows that start from this token are valid but for their channel or meeting id, so the refusal
  // can only come from that one part.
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
  // A refusal leaves no trace: nothing was broadcast to the interface and no voice request went to
  // the cloud.
  EXPECT_TRUE(recorder->messages.empty());
  EXPECT_TRUE(fake().log({{"path_prefix", "/api/v1/voice"}}).empty());
}

TEST_F(RecapWsTest, AcceptsTheMeetingIdsTheCaptureAccepts) {
  const std::string good = std::string("token=") + kToken;
  // The 128-character id is the longest one accepted, the counterpart of the 129 characters
  // refused above. Digits, hyphens and underscores pass too.
  for (const std::string& id : {std::string("meeting_2026-12-16"), std::string(128, 'm'),
                               std::string(kRecap)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run(handshake(url("mic", good + "&recap_id=" + id))), "accepted");
  }
}

TEST_F(RecapWsTest, SignedOutIsAcceptedThenClosed1011AfterOneFailedReport) {
  for (const char* channel : {"mic", "system"}) {
    SCOPED_TRACE(channel);
    // Kept outside the coroutine because the socket exists only inside it, while the checks run
    // after it has finished.
    std::optional<int> code;
    std::string reason;
    // The coroutine reads its captures from the lambda object, not from its own frame. That
    // temporary lives until the end of the full expression, so `run` has to finish the coroutine
    // within this statement.
    run([&]() -> net::awaitable<void> {
      auto ws = co_await net::ws_connect(stream_url(channel));
      co_await ws->send_binary(std::string(4, 1));
      // An empty result means that the server closed the socket; the close code and reason are
      // read only after that.
      EXPECT_FALSE(co_await ws->read());
      code = ws->close_code();
      reason = ws->close_reason();
    }());
    EXPECT_EQ(code, 1011);
    EXPECT_EQ(reason, "dictation relay unavailable");
    // The whole list is compared, so a second failure report on the same channel would fail here
    // as well.
    EXPECT_EQ(recorder->health(channel), (Health{{"failed", "initial connect failed"}}));
  }
  EXPECT_TRUE(streams().empty());
}

TEST_F(RecapWsTest, StreamsAudioInOrderSkipsEmptyFramesAndTagsTranscriptsWithTheChannel) {
  signed_in();
  // The transcript is scripted to follow the second frame. Three non-empty messages are sent
  // below, so that point is reached even though the two empty ones are dropped.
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
    // The cloud notes the end of its stream some time after the client's close, so the test waits
    // for that entry before it reads the log.
    EXPECT_TRUE(co_await eventually([&] {
      auto s = streams();
      return s.size() == 1 && !s[0].at("closed").is_null();
    }));
  }());
  const auto t = recorder->of_type("transcription_update");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].at("text"), std::string("allô"));
  // Speech on the system channel is labelled as coming from the other side of the meeting.
  EXPECT_EQ(t[0].at("source"), std::string("other"));
  EXPECT_EQ(t[0].at("recap_id"), std::string(kRecap));
  EXPECT_TRUE(t[0].at("is_final").as_bool());
  const auto s = streams().at(0).as_object();
  // Each frame is reduced to one string, the byte count for audio and the text itself for
  // messages. One comparison then covers order, kind and the absence of empty frames; the sizes
  // 5760 and 960 differ, so swapped audio would show.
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
  // Time moves only through `advance`, so the delay can be checked to the millisecond without real
  // waiting.
  SteppedTime time;
  const steady::duration delay = recap_timings().system_connect_delay;
  for (const char* channel : {"mic", "system"}) {
    SCOPED_TRACE(channel);
    // The log of streams grows over both passes of the loop, so new streams are judged against
    // this starting count.
    const auto before = streams().size();
    run([&]() -> net::awaitable<void> {
      auto ws = co_await net::ws_connect(stream_url(channel));
      if (std::string(channel) == "system") {
        // Its one sleep is the delay, and the cloud has seen nothing meanwhile.
        EXPECT_TRUE(co_await eventually([&] { return time.pending() == Durations{delay}; }));
        EXPECT_EQ(streams().size(), before);
        // Stopping one millisecond short shows that the relay waits for the full delay: the sleep
        // is still pending with 1 ms left and no stream has opened.
        time.advance(delay - 1ms);
        EXPECT_EQ(time.pending(), Durations{1ms});
        EXPECT_EQ(streams().size(), before);
        time.advance(1ms);
      }
      // The microphone's stream opens while time stands still.
      EXPECT_TRUE(co_await eventually([&] { return streams().size() > before; }));
      co_await ws->close();
      // Its sleeps end with the connection.
      EXPECT_TRUE(co_await eventually([&] { return time.pending().empty(); }));
    }());
  }
}

TEST_F(RecapWsTest, StallWatcherReportsOneStallPerSilenceAndOneResumption) {
  signed_in();
  SteppedTime time;
  auto& t = recap_timings();
  // Set before the client connects, since the relay's sleep is expected below with exactly this
  // length.
  t.watchdog_period = 3'600'000ms;  // the relay's watchdog stays out of the way
  const auto threshold = t.stall_threshold;  // 100 ms here
  const auto check = t.stall_check;          // 20 ms here
  // 100 ms / 20 ms = 5 ticks of silence before a stall is due. The division is exact only while
  // the threshold is a multiple of the check period.
  const int ticks_to_stall = static_cast<int>(threshold / check);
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
    // Reports from the previous case would otherwise be counted in this one.
    recorder->messages.clear();
    const auto before = streams().size();
    std::size_t after_disconnect = 0;
    run([&]() -> net::awaitable<void> {
      auto ws = co_await net::ws_connect(stream_url("mic"));
      std::size_t sent = 0;
      // Sends one message and waits until the cloud has it (the endpoint has taken it in).
      auto send = [&](bool audio) -> net::awaitable<void> {
        if (audio) {
          co_await ws->send_binary(std::string(960, 2));
        } else {
          co_await ws->send_text(R"({"type":"end_of_speech"})");
        }
        ++sent;
        EXPECT_TRUE(co_await eventually([&] {
          const auto s = streams();
          return s.size() > before &&
                 s.back().at("frames").as_array().size() == sent;
        }));
      };
      // One tick of the watcher: time moves on by its period and it goes back to sleep.
      auto tick = [&]() -> net::awaitable<void> {
        // Read before time moves; a watcher that woke and slept again at once would otherwise
        // already be in the count, and the wait would never end.
        const auto n = time.sleeps();
        time.advance(check);
        EXPECT_TRUE(co_await eventually([&] { return time.sleeps() > n; }));
      };
      co_await send(true);
      // Both sleeps must be in place before time moves, or the first tick could pass before the
      // watcher has started to wait.
      EXPECT_TRUE(co_await eventually(
          [&] { return time.pending() == Durations{check, t.watchdog_period}; }));
      // Three times the threshold with text messages only, which do not count as audio.
      for (int i = 0; i < 3 * ticks_to_stall; ++i) {
        co_await send(false);
        co_await tick();
        const bool stalled = i + 1 >= ticks_to_stall;
        EXPECT_EQ(recorder->health("mic").size(), stalled ? 2u : 1u) << "tick " << i + 1;
      }
      if (c.resumes) {
        // Audio again at every tick, for as long again as the threshold.
        for (int i = 0; i < ticks_to_stall; ++i) {
          co_await send(true);
          co_await tick();
        }
      }
      co_await ws->close();
      EXPECT_TRUE(co_await eventually([&] { return time.pending().empty(); }));
      // Twice the threshold passes after the close. A watcher still running would report another
      // stall, which the count taken next would include.
      time.advance(threshold * 2);
      after_disconnect = recorder->health("mic").size();
    }());
    Health h = recorder->health("mic");
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.front(), (std::pair<std::string, std::string>{"ok", ""}));
    // The leading "ok" is the report of the connection itself, common to both cases; what is left
    // is the part each case describes. The check on `after_disconnect` adds it back as the + 1.
    h.erase(h.begin());
    EXPECT_EQ(h, c.want);
    // Nothing more once the client has gone.
    EXPECT_EQ(after_disconnect, c.want.size() + 1);
  }
}

}  // namespace
}  // namespace vexo::senses
