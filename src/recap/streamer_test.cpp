/*
 * Checks the recap streams in two ways. The queue tests drive a StreamState directly and read its
 * counters, so they need neither thread nor socket. The RunStream tests start run_stream on a
 * thread through StreamRun, feed frames into its channel, and compare the lines recorded by a
 * local WebSocket server with the health events in a shared sink. They wait for events or server
 * lines before checking, because the thread's progress is not otherwise visible. Locals are
 * destroyed in reverse order, so a run declared after its server is joined while that server still
 * exists, even when an ASSERT leaves early.
 */
#include "streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "test_support.h"
#include "testing/ws_server.h"

namespace halvo::recap {
namespace {

using testing::LogCapture;
using testing::RecordingSink;
using testing::StepClock;
using testing::WsTestServer;

// Encoding works on bytes, so the two UTF-8 bytes of é become %C3%A9. An empty language gives the
// same address as none at all, and the + in the token must become %2B because query parsers
// commonly read a bare + as a space.
TEST(StreamUrl, EncodesEveryQueryValue) {
  EXPECT_EQ(url_encode("aZ09-._~ /é?&="), "aZ09-._~%20%2F%C3%A9%3F%26%3D");
  struct Case {
    std::optional<std::string> language;
    const char* want;
  } cases[] = {
      {"fr", "ws://127.0.0.1:18741/ws/recap/mic?recap_id=m-1&language=fr&token=t%2Bk"},
      {"", "ws://127.0.0.1:18741/ws/recap/mic?recap_id=m-1&token=t%2Bk"},
      {std::nullopt, "ws://127.0.0.1:18741/ws/recap/mic?recap_id=m-1&token=t%2Bk"},
      {"pt BR", "ws://127.0.0.1:18741/ws/recap/mic?recap_id=m-1&language=pt%20BR&token=t%2Bk"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_url(18741, "mic", "m-1", c.language, "t+k"), c.want);
  EXPECT_EQ(stream_url(1, "system", "a", std::nullopt, "x"),
            "ws://127.0.0.1:1/ws/recap/system?recap_id=a&token=x");
}

// The parameter name must match whole: mytoken keeps its value. The name token and whatever
// follows its value stay in the text.
TEST(StreamUrl, TokenIsLeftOutOfLogLines) {
  EXPECT_EQ(redact_token("ws://h/p?recap_id=a&token=secret&x=1"), "ws://h/p?recap_id=a&token=&x=1");
  EXPECT_EQ(redact_token("ws://h/p?token=secret"), "ws://h/p?token=");
  EXPECT_EQ(redact_token("ws://h/p?mytoken=keep"), "ws://h/p?mytoken=keep");
}

// Attempts count from 1: attempt 7 gives 250 * 64 = 16000, and attempt 8 would give 32000, so the
// cap applies. The UINT32_MAX case guards against a doubling that overflows or shifts too far
// instead of staying at the cap.
TEST(StreamBackoff, DoublesFrom250UpTo30Seconds) {
  const std::uint64_t want[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (std::uint32_t a = 1; a <= 10; ++a) EXPECT_EQ(backoff_ms(a, 250, 30000), want[a - 1]) << a;
  EXPECT_EQ(backoff_ms(UINT32_MAX, 250, 30000), 30000u);
}

TEST(StreamQueue, BacklogKeepsTheNewestSecond) {
  LogCapture log;
  StreamState st("mic", nullptr, StreamTimings{}, real_clock());
  // Each frame is filled with its own index, so the front sample tells which frames were dropped:
  // 60000 samples less the 48000 limit is 12 frames, leaving number 12 in front.
  for (int i = 0; i < 60; ++i) enqueue(Frame(1000, static_cast<std::int16_t>(i)), st);
  EXPECT_EQ(st.backlog, 48000u);
  EXPECT_EQ(st.audio.size(), 48u);
  EXPECT_EQ(st.audio.front()[0], 12) << "the oldest frames go first";
  EXPECT_EQ(st.dropped_samples, 12000u);
  enqueue(Frame(50000, 1), st);  // one frame above the backlog is thrown away whole
  EXPECT_TRUE(st.audio.empty());
  EXPECT_EQ(st.backlog, 0u);
  // The 12000 from before, plus the 48000 still queued, plus the 50000 of the oversized frame
  // itself.
  EXPECT_EQ(st.dropped_samples, 110000u);
  // 48 000 and 96 000 were reached or crossed once each.
  EXPECT_EQ(log.count("[recap stream/mic] dropping oldest queued audio (total dropped samples="),
            2u);
  enqueue(Frame{}, st);
  EXPECT_TRUE(st.audio.empty());
}

// 300 silent frames are 144000 samples, and 48000 / 480 leaves 100 of them. Silence on the
// microphone therefore counts as ordinary audio and queues no end_of_speech.
TEST(StreamQueue, MicrophoneIsNeverGated) {
  StreamState st("mic", nullptr, StreamTimings{}, real_clock());
  for (int i = 0; i < 300; ++i) enqueue(Frame(480, 0), st);
  EXPECT_EQ(st.audio.size(), 100u);  // only the backlog limit applies
  EXPECT_TRUE(st.control.empty());
  EXPECT_EQ(st.gated_chunks, 0u);
}

TEST(StreamQueue, SystemGateDropsQuietChunksAndQueuesOneEndOfSpeech) {
  LogCapture log;
  StepClock clk;
  auto sink = std::make_shared<RecordingSink>();
  StreamTimings t;
  t.backlog_samples = 1 << 20;  // keep everything: this test counts what the gate lets through
  StreamState st("system", sink, t, clk.fn());
  enqueue(Frame(480, 3000), st);
  for (int i = 0; i < 250; ++i) {
    // The clock moves before each frame, so the silent frames are stamped 10 to 2500 ms after the
    // loud one. Those up to 1490 ms pass, and those from 1500 to 2500 ms are the 101 gated chunks.
    clk.advance(Millis(10));
    enqueue(Frame(480, 0), st);
  }
  EXPECT_EQ(st.audio.size(), 1u + 149u);  // the loud chunk and 1.49 s of hangover
  ASSERT_EQ(st.control.size(), 1u);
  EXPECT_EQ(st.control.front(), kEndOfSpeech);
  EXPECT_EQ(st.gated_chunks, 101u);
  EXPECT_EQ(log.count("[recap stream/system] gate dropped chunk (total gated_chunks=100)"), 1u);
}

TEST(StreamQueue, LowAudioIsReportedAndCleared) {
  StepClock clk;
  auto sink = std::make_shared<RecordingSink>();
  StreamState st("system", sink, StreamTimings{}, clk.fn());
  // 4001 frames, 10 ms apart on the stepped clock, cover 40 s without any real waiting. The test
  // fixes the order of the two reports and that neither repeats, not the moment they appear.
  for (int i = 0; i <= 1000 + 3000; ++i) {
    enqueue(Frame(480, 16), st);  // about 0.0005 of full scale
    clk.advance(Millis(10));
  }
  auto ev = sink->stream();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], (StreamHealth{"system", "low_audio", 0, "quiet source"}));
  EXPECT_EQ(ev[1], (StreamHealth{"system", "ok", 0, std::nullopt}));
}

// Collects what a stream thread sent to the test server.
struct StreamRun {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Sender<Frame> tx;
  std::thread th;
  StreamRun(std::string label, std::string url, StreamTimings t, NowFn now = real_clock()) {
    auto [s, r] = make_channel<Frame>();
    tx = std::move(s);
    // The thread gets its own reference to the sink and takes over the receiving end, while the
    // sending end stays here for the test to use.
    th = std::thread([label, url, r = std::move(r), t, sink = sink, now]() mutable {
      run_stream(label, url, std::move(r), sink, t, now);
    });
  }
  // Dropping the sender comes first, since run_stream returns only once the channel closes and the
  // join would otherwise hang. A second call, as from the destructor after an explicit finish,
  // finds nothing to join.
  void finish() {
    tx.reset();
    if (th.joinable()) th.join();
  }
  ~StreamRun() { finish(); }
};

// Short waits keep the tests quick: a batch smaller than wake_frames goes out after at most about
// 50 ms, and a blocked write gives up after 300 ms.
StreamTimings fast() {
  StreamTimings t;
  t.frame_wait = Millis(50);
  t.backoff_base_ms = 10;
  t.backoff_cap_ms = 80;
  t.write_timeout = Millis(300);
  return t;
}

std::string url_for(int port, const char* channel) {
  return stream_url(static_cast<std::uint16_t>(port), channel, "meet-1", "fr", "tok");
}

TEST(RunStream, SplitsFramesIntoMessagesOfAtMost2880Samples) {
  WsTestServer server;
  ASSERT_TRUE(server.ok());
  StreamRun run("mic", url_for(server.port(), "mic"), fast());
  // The two events are connecting and ok, so the frames below are sent to a stream that is already
  // connected.
  ASSERT_TRUE(run.sink->wait_stream(2));
  Frame big(6000, 7), small(480, 9);
  run.tx.send(big);
  run.tx.send(small);
  ASSERT_TRUE(server.wait_for([](auto& l) {
    int n = 0;
    for (auto& s : l) n += s.find("\"binary\"") != std::string::npos;
    return n >= 4;
  }));
  run.finish();
  // Reading back() is allowed here because the wait above has already seen four lines.
  ASSERT_TRUE(
      server.wait_for([](auto& l) { return l.back().find("\"closed\"") != std::string::npos; }));
  std::vector<std::string> bin;
  for (auto& l : server.lines()) {
    if (l.find("\"request\"") != std::string::npos) {
      EXPECT_NE(l.find("/ws/recap/mic?recap_id=meet-1&language=fr&token=tok"), std::string::npos)
          << l;
    }
    if (l.find("\"binary\"") != std::string::npos) bin.push_back(l);
    EXPECT_EQ(l.find("\"text\""), std::string::npos) << "the microphone stream sends no text";
  }
  // Lengths are in bytes, two to a sample. The 6000 samples split into 2880, 2880 and 240, giving
  // 5760, 5760 and 480 bytes. The small frame follows as its own 960 bytes and is not joined to
  // the 240-sample tail.
  ASSERT_EQ(bin.size(), 4u);
  EXPECT_NE(bin[0].find("\"len\": 5760, \"first\": 7"), std::string::npos);
  EXPECT_NE(bin[1].find("\"len\": 5760"), std::string::npos);
  EXPECT_NE(bin[2].find("\"len\": 480"), std::string::npos);
  EXPECT_NE(bin[3].find("\"len\": 960, \"first\": 9"), std::string::npos);
  auto ev = run.sink->stream();
  EXPECT_EQ(ev[0], (StreamHealth{"mic", "connecting", 0, std::nullopt}));
  EXPECT_EQ(ev[1], (StreamHealth{"mic", "ok", 0, std::nullopt}));
}

TEST(RunStream, SpeechThenSilenceSendsExactlyOneEndOfSpeechBeforeLaterAudio) {
  WsTestServer server;
  ASSERT_TRUE(server.ok());
  StreamTimings t = fast();
  t.gate.hangover = Millis(100);  // shortened: 10 quiet chunks still pass
  // It also makes the 5000 frame begin its own message, which the search for "first": 5000 below
  // relies on.
  t.max_message_samples = 480;    // one frame a message, however many wait at once
  // The gate's clock is the audio's: each 10 ms frame it weighs is read 10 ms after the last.
  auto audio_time = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  // Each reading returns the old value and adds 10 ms. Real time would hardly move while the
  // frames are sent in a burst, so the hangover would not run out. The shared pointer lets copies
  // of the function advance one common time.
  StreamRun run("system", url_for(server.port(), "system"), t, [audio_time] {
    return Clock::time_point(Clock::duration(audio_time->fetch_add(Clock::duration(Millis(10)).count())));
  });
  ASSERT_TRUE(run.sink->wait_stream(2));
  for (int i = 0; i < 5; ++i) run.tx.send(Frame(480, 4000));
  // 400 ms of digital silence, longer than the hangover, so the gate closes.
  for (int i = 0; i < 40; ++i) run.tx.send(Frame(480, 0));
  run.tx.send(Frame(480, 5000));
  ASSERT_TRUE(server.wait_for([](auto& l) {
    for (auto& s : l)
      if (s.find("\"first\": 5000") != std::string::npos) return true;
    return false;
  }));
  run.finish();
  int texts = 0;
  bool eos_before_late_audio = false;
  for (auto& l : server.lines()) {
    if (l.find("\"text\"") != std::string::npos) {
      ++texts;
      EXPECT_NE(l.find(R"("data": "{\"type\":\"end_of_speech\"}")"), std::string::npos) << l;
    }
    // Exactly one text must have been seen by the time the late frame turns up; a late or missing
    // end_of_speech leaves the count at 0.
    if (l.find("\"first\": 5000") != std::string::npos) eos_before_late_audio = texts == 1;
  }
  EXPECT_EQ(texts, 1);
  EXPECT_TRUE(eos_before_late_audio);
}

TEST(RunStream, RefusedConnectionsBackOffThenReconnect) {
  LogCapture log;
  const int port = testing::closed_port();
  StreamTimings t = fast();
  t.backoff_base_ms = 20;
  t.backoff_cap_ms = 160;
  StreamRun run("mic", url_for(port, "mic"), t);
  // 1 connecting + 4 reconnecting
  ASSERT_TRUE(run.sink->wait_stream(5));
  // Listens on the port that has been refusing, so a later retry succeeds. More retries may fail
  // before it is up, which is why the checks below use the attempt count actually reached.
  WsTestServer server("accept", port);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(run.sink->wait([](auto&, auto& s) { return s.back().state == "ok"; }));
  auto ev = run.sink->stream();
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev.front().state, "connecting");
  std::uint32_t attempts = 0;
  // Event 0 is connecting and the last is ok, so the index of each event between them equals its
  // attempt number.
  for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i], (StreamHealth{"mic", "reconnecting", static_cast<std::uint32_t>(i),
                                   "connect failed"}));
    attempts = ev[i].attempt;
  }
  EXPECT_EQ(ev.back(), (StreamHealth{"mic", "ok", 0, std::nullopt}));
  const std::uint64_t delays[] = {20, 40, 80, 160, 160};
  for (std::uint32_t a = 1; a <= std::min<std::uint32_t>(attempts, 5); ++a) {
    EXPECT_EQ(log.count("[recap stream/mic] connect failed (attempt " + std::to_string(a) +
                        "); retrying in " + std::to_string(delays[a - 1]) + " ms"),
              1u);
  }
  EXPECT_EQ(log.count("[recap stream/mic] connect failed: Connection refused"), attempts);
  EXPECT_EQ(
      log.count("[recap stream/mic] reconnected after " + std::to_string(attempts) + " attempts"),
      1u);
}

TEST(RunStream, QuietConnectionSendsPings) {
  WsTestServer server;
  ASSERT_TRUE(server.ok());
  StreamTimings t = fast();
  // Shorter than the 50 ms frame_wait. No frame is sent, and waiting for three pings shows that
  // they repeat.
  t.ping_after = Millis(30);
  StreamRun run("mic", url_for(server.port(), "mic"), t);
  ASSERT_TRUE(server.wait_for([](auto& l) {
    int n = 0;
    for (auto& s : l) n += s.find("\"ping\"") != std::string::npos;
    return n >= 3;
  }));
}

// Feeds a stream in a thread until released.
struct Producer {
  // Must stay declared before the thread: members are initialised in that order, and the thread
  // reads the flag as soon as it starts.
  std::atomic<bool> on{true};
  std::thread th;
  Producer(Sender<Frame> tx, std::size_t samples, Millis every)
      : th([this, tx = std::move(tx), samples, every] {
          while (on) {
            tx.send(Frame(samples, 3000));
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Producer() {
    on = false;
    th.join();
  }
};

TEST(RunStream, ServerCloseIsNoticedOnALaterWriteAndRetried) {
  LogCapture log;
  WsTestServer server("close1011");
  ASSERT_TRUE(server.ok());
  StreamRun run("system", url_for(server.port(), "system"), fast());
  ASSERT_TRUE(run.sink->wait_stream(2));
  {
    // Audio has to keep flowing because the close is noticed on a write, and the first write after
    // it may still succeed. Samples of 3000 are loud enough to pass the system gate.
    Producer p(run.tx, 480, Millis(5));
    ASSERT_TRUE(run.sink->wait([](auto&, auto& s) {
      return std::any_of(s.begin(), s.end(), [](auto& e) { return e.state == "reconnecting"; });
    }));
  }
  auto ev = run.sink->stream();
  auto it = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.state == "reconnecting"; });
  EXPECT_EQ(*it, (StreamHealth{"system", "reconnecting", 1, "ws closed"}));
  EXPECT_GE(log.count("[recap stream/system] send failed: "), 1u);
}

TEST(RunStream, StalledServerTimesOutTheWriteAndReconnects) {
  LogCapture log;
  WsTestServer server("stall");
  ASSERT_TRUE(server.ok());
  StreamRun run("mic", url_for(server.port(), "mic"), fast());
  ASSERT_TRUE(run.sink->wait_stream(2));
  {
    // Far more than the socket buffers hold, faster than real time.
    Producer p(run.tx, 2880, Millis(1));
    ASSERT_TRUE(run.sink->wait(
        [](auto&, auto& s) {
          // The search for ok starts at the first reconnecting event, so the ok of the original
          // connection does not count.
          auto r =
              std::find_if(s.begin(), s.end(), [](auto& e) { return e.state == "reconnecting"; });
          return r != s.end() &&
                 std::find_if(r, s.end(), [](auto& e) { return e.state == "ok"; }) != s.end();
        },
        std::chrono::milliseconds(60000)));
  }
  auto ev = run.sink->stream();
  auto it = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.state == "reconnecting"; });
  EXPECT_EQ(*it, (StreamHealth{"mic", "reconnecting", 1, "ws closed"}));
  EXPECT_GE(log.count("[recap stream/mic] send failed: Connection timed out"), 1u);
}

}  // namespace
}  // namespace halvo::recap
