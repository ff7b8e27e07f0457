#include "mixer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <deque>

#include "test_support.h"
#include "testing/audio.h"
#include "testing/temp_dir.h"

namespace halvo::recap {
namespace {

using testing::LogCapture;
using testing::RecordingSink;
using testing::StepClock;

struct Identity : AudioProcessor {
  int process_render(float*) override { return 0; }
  int process_capture(float*) override { return 0; }
};
ProcessorFactory identity() {
  return [](bool) -> Result<std::unique_ptr<AudioProcessor>> {
    return std::unique_ptr<AudioProcessor>(new Identity);
  };
}
ProcessorFactory broken() {
  return [](bool) -> Result<std::unique_ptr<AudioProcessor>> {
    return Result<std::unique_ptr<AudioProcessor>>::fail("no processor");
  };
}

std::vector<std::size_t> sizes(Receiver<Frame>& rx) {
  std::vector<std::size_t> out;
  Frame f;
  while (rx.try_recv(f) == RecvStatus::kItem) out.push_back(f.size());
  return out;
}

class MixerTest : public ::testing::Test {
 protected:

  std::unique_ptr<Mixer> make(const ProcessorFactory& f) {
    auto [mtx, mrx] = make_channel<Frame>();
    auto [stx, srx] = make_channel<Frame>();
    auto [motx, morx] = make_channel<Frame>();
    auto [sotx, sorx] = make_channel<Frame>();
    mic_tx = std::move(mtx);
    sys_tx = std::move(stx);
    mic_out = std::move(morx);
    sys_out = std::move(sorx);
    auto w = WavWriter::create(dir_ / "m.wav");
    EXPECT_TRUE(w);
    MixerIo io{std::move(mrx), std::move(srx),       std::move(motx), std::move(sotx),
               sink,           std::move(w.value()), paused,          true};
    MixerTimings t;
    t.recv_wait = Millis(1);
    return std::make_unique<Mixer>(std::move(io), t, clock.fn(), f);
  }
  std::vector<std::int16_t> wav() { return testing::read_wav(dir_ / "m.wav")->samples; }

  halvo::testing::TempDir temp_{"recap-mixer"};
  std::filesystem::path dir_ = temp_.path();
  StepClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  Sender<Frame> mic_tx, sys_tx;
  Receiver<Frame> mic_out, sys_out;
};

// The block operations of the bounded queue against one sample at a time on a plain deque.
TEST(SampleQueue, BlocksBehaveLikeSingleSamples) {
  struct Case {
    std::size_t limit, prefill, popped, block;
  } cases[] = {{8, 0, 0, 3},  {8, 6, 0, 3}, {8, 6, 5, 6}, {8, 2, 0, 8},
               {8, 5, 3, 20}, {8, 8, 7, 1}, {1, 1, 0, 1}, {9600, 9000, 4000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.limit << "/" << c.prefill << "/" << c.popped << "/" << c.block);
    SampleQueue q(c.limit);
    std::deque<std::int16_t> ref;
    std::int16_t next = 0;
    auto ref_push = [&](std::int16_t s) {
      std::uint64_t dropped = 0;
      if (ref.size() >= c.limit) {
        ref.pop_front();
        dropped = 1;
      }
      ref.push_back(s);
      return dropped;
    };
    for (std::size_t i = 0; i < c.prefill; ++i) {
      EXPECT_EQ(q.push(next), ref_push(next));
      ++next;
    }
    std::vector<std::int16_t> out(c.popped);
    q.pop_into(out);  // moves the read position, so the block below wraps around
    for (std::size_t i = 0; i < c.popped && !ref.empty(); ++i) {
      EXPECT_EQ(out[i], ref.front());
      ref.pop_front();
    }
    Frame block(c.block);
    std::uint64_t want = 0;
    for (auto& s : block) {
      s = next++;
      want += ref_push(s);
    }
    EXPECT_EQ(q.push(block), want);
    ASSERT_EQ(q.size(), ref.size());
    std::vector<std::int16_t> all(q.size());
    q.pop_into(all);
    EXPECT_EQ(all, std::vector<std::int16_t>(ref.begin(), ref.end()));
    EXPECT_TRUE(q.empty());
  }
}

TEST_F(MixerTest, SumSaturatesToSixteenBits) {
  auto m = make(identity());
  Frame mic(480), sys(480);
  for (std::size_t i = 0; i < 480; ++i) {
    mic[i] = i < 240 ? 30000 : -30000;
    sys[i] = i < 240 ? 30000 : -30000;
  }
  mic_tx.send(mic);
  sys_tx.send(sys);
  ASSERT_TRUE(m->step());
  mic_tx.reset();
  sys_tx.reset();
  while (m->step()) {
  }
  ASSERT_TRUE(m->finish());
  auto w = wav();
  ASSERT_EQ(w.size(), 480u);
  EXPECT_EQ(w[0], 32767);
  EXPECT_EQ(w[479], -32768);
}

TEST_F(MixerTest, PairsIntoCancellerFramesAndKeepsTheRest) {
  auto m = make(identity());
  mic_tx.send(Frame(700, 100));
  sys_tx.send(Frame(1000, 200));
  ASSERT_TRUE(m->step());
  EXPECT_EQ(sizes(mic_out), std::vector<std::size_t>{480});
  // The system side is streamed as it came; only the canceller's copy waits for the pairs.
  EXPECT_EQ(sizes(sys_out), std::vector<std::size_t>{1000});
  EXPECT_EQ(m->sys_pending_size(), 520u);
  mic_tx.send(Frame(300, 100));
  ASSERT_TRUE(m->step());
  EXPECT_EQ(sizes(mic_out), std::vector<std::size_t>{480});
  mic_tx.reset();
  sys_tx.reset();
  while (m->step()) {
  }
  ASSERT_TRUE(m->finish());
  auto w = wav();
  ASSERT_EQ(w.size(), 960u);
  EXPECT_EQ(w[0], 300);
  Frame f;
  EXPECT_EQ(mic_out.try_recv(f), RecvStatus::kClosed)
      << "stream channels close when the mixer ends";
}

TEST_F(MixerTest, TheSystemSideIsStreamedWhileTheMicrophoneTrails) {
  // A microphone that trails the system side (it started later, or its device hands out larger
  // blocks) holds back its own stream only: the system audio goes out unchanged as it arrives,
  // while the canceller's pairs wait for the microphone.
  auto m = make(identity());
  std::vector<std::int16_t> sent, streamed;
  for (int pass = 0; pass < 3; ++pass) {
    Frame f(960);
    for (auto& v : f) v = static_cast<std::int16_t>(sent.size() + (&v - f.data()));
    sent.insert(sent.end(), f.begin(), f.end());
    sys_tx.send(std::move(f));
    ASSERT_TRUE(m->step());
    Frame out;
    while (sys_out.try_recv(out) == RecvStatus::kItem) streamed.insert(streamed.end(), out.begin(), out.end());
    EXPECT_EQ(streamed, sent) << "pass " << pass;
    EXPECT_TRUE(sizes(mic_out).empty());
  }
  EXPECT_EQ(m->sys_pending_size(), 2880u);
  mic_tx.send(Frame(2880, 7));
  ASSERT_TRUE(m->step());
  EXPECT_EQ(sizes(mic_out), std::vector<std::size_t>(6, 480));
  EXPECT_TRUE(sizes(sys_out).empty()) << "the pairs do not stream the system side again";
  EXPECT_EQ(m->sys_pending_size(), 0u);
}

TEST_F(MixerTest, SystemSilenceStallsOnceThenRecoversOnce) {
  auto m = make(identity());
  mic_tx.send(Frame(200, 50));
  ASSERT_TRUE(m->step());
  EXPECT_TRUE(sink->capture().empty());
  clock.advance(Millis(500));
  mic_tx.send(Frame(100, 60));
  ASSERT_TRUE(m->step());
  ASSERT_TRUE(m->sys_stalled());
  // The pending microphone is flushed unprocessed as one frame.
  EXPECT_EQ(sizes(mic_out), std::vector<std::size_t>{300});
  // While stalled the microphone goes through in the frames the source delivered.
  mic_tx.send(Frame(123, 70));
  clock.advance(Millis(10));
  ASSERT_TRUE(m->step());
  EXPECT_EQ(sizes(mic_out), std::vector<std::size_t>{123});
  ASSERT_EQ(sink->capture().size(), 1u);
  EXPECT_EQ(sink->capture()[0], (CaptureHealth{"system", "stalled", "no audio for 500ms", true}));

  mic_tx.send(Frame(480, 1));
  sys_tx.send(Frame(480, 2));
  ASSERT_TRUE(m->step());
  ASSERT_EQ(sink->capture().size(), 2u);
  EXPECT_EQ(sink->capture()[1], (CaptureHealth{"system", "ok", std::nullopt, false}));
  EXPECT_FALSE(m->sys_stalled());
  mic_tx.reset();
  sys_tx.reset();
  while (m->step()) {
  }
  ASSERT_TRUE(m->finish());
  auto w = wav();
  // Microphone alone throughout: 300 flushed, 123 while stalled, and the 480 that arrived with
  // the recovering system frame, left over at the end.
  ASSERT_EQ(w.size(), 903u);
  EXPECT_EQ(w[0], 50);
  EXPECT_EQ(w[300], 70);
}

// System audio while the microphone delivers nothing: the microphone's missing time is written
// as silence once the system side is 200 ms ahead, so the recording keeps going.
TEST_F(MixerTest, SystemAudioWithoutMicrophone) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "canceller");
    auto m = make(raw ? broken() : identity());
    ASSERT_EQ(m->raw_mode(), raw);
    for (int i = 0; i < 5; ++i) sys_tx.send(Frame(4000, 9));
    ASSERT_TRUE(m->step());
    EXPECT_EQ(m->counters().sys_drops, 0u);
    EXPECT_EQ(m->counters().mic_filled, 20000u - 9600u);
    // The system side is streamed as it came, with the canceller too.
    EXPECT_EQ(sizes(sys_out), std::vector<std::size_t>(5, 4000));
    if (raw) {
      EXPECT_EQ(m->sys_buf_size(), 9600u);
    }
    mic_tx.reset();
    sys_tx.reset();
    while (m->step()) {
    }
    ASSERT_TRUE(m->finish());
    auto w = wav();
    EXPECT_EQ(w.size(), raw ? 10400u : 10080u);
    EXPECT_EQ(std::count(w.begin(), w.end(), 9), static_cast<std::ptrdiff_t>(w.size()));
    std::filesystem::remove(dir_ / "m.wav");
  }
}

// A side that falls behind (an overrun, a source that stops or is rebuilt) costs the recording
// none of its length: its missing time is written as its silence, the other side's audio is all
// kept, and the silence an overrun reports afterwards for the same time is not written twice.
// Every 40 ms the microphone (1) brings 1920 samples and the system side (2) 480 every 10 ms.
TEST_F(MixerTest, ASideThatFallsBehindIsWrittenAsSilence) {
  struct Case {
    const char* name;
    bool mic_gap;         // else the system side stops
    Frame after_gap;      // what the microphone brings first when it comes back
    std::size_t wav, mixed, sys_alone, mic_alone;
    std::uint64_t late, filled;
  } cases[] = {
      // 1 s lost, then reported as 1 s of silence: the silence of 0.8 s written while the
      // microphone was away is not written again; the last 0.2 s of it pairs the system side.
      {"microphone overrun", true, Frame(48000, 0), 192000, 144000, 48000, 0, 38400, 38400},
      // A rebuilt microphone, no report: it resumes paired with the system audio that waited
      // for it; that waiting system audio, 0.2 s, is what is left unwritten at the end.
      {"microphone rebuilt", true, Frame{}, 182400, 144000, 38400, 0, 0, 38400},
      // The system side stops for 1 s: its silence pairs the microphone from 0.2 s on until the
      // stall is noticed at 0.5 s (0.32 s by then), then the microphone is written alone. The
      // tick that brings the system side back is the microphone's alone too, and the system
      // audio of the last tick waits at the end for a microphone that does not come.
      {"system pause", false, Frame{}, 192000, 142080, 0, 49920, 0, 15360},
  };
  for (bool raw : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (raw ? " raw" : " canceller"));
      auto m = make(raw ? broken() : identity());
      std::uint64_t mic_sent = 0, sys_sent = 0;
      auto tick = [&](bool mic, bool sys) {
        for (int pass = 0; pass < 4; ++pass) {
          if (mic && pass == 0) {
            mic_tx.send(Frame(1920, 1));
            mic_sent += 1920;
          }
          if (sys) {
            sys_tx.send(Frame(480, 2));
            sys_sent += 480;
          }
          clock.advance(Millis(10));
          ASSERT_TRUE(m->step());
        }
      };
      for (int i = 0; i < 25; ++i) tick(true, true);  // 1 s together
      for (int i = 0; i < 25; ++i) tick(!c.mic_gap, c.mic_gap);
      if (!c.after_gap.empty()) {
        mic_tx.send(c.after_gap);
        ASSERT_TRUE(m->step());
      }
      for (int i = 0; i < 50; ++i) tick(true, true);  // 2 s together
      mic_tx.reset();
      sys_tx.reset();
      while (m->step()) {
      }
      ASSERT_TRUE(m->finish());
      auto w = wav();
      auto n = [&](int v) { return static_cast<std::size_t>(std::count(w.begin(), w.end(), v)); };
      EXPECT_EQ(w.size(), c.wav);
      EXPECT_EQ(n(3), c.mixed);
      EXPECT_EQ(n(2), c.sys_alone);
      EXPECT_EQ(n(1), c.mic_alone);
      EXPECT_EQ(m->counters().mic_drops + m->counters().sys_drops, 0u) << "nothing was lost";
      EXPECT_EQ(m->counters().mic_late, c.late);
      EXPECT_EQ(m->counters().mic_filled + m->counters().sys_filled, c.filled);
      EXPECT_EQ(c.mic_gap ? sys_sent : mic_sent, 192000u) << "the call lasted 4 s";
      std::filesystem::remove(dir_ / "m.wav");
      sizes(mic_out);
      sizes(sys_out);
    }
  }
}

TEST_F(MixerTest, RawModeKeepsTheSourceFrameSizes) {
  LogCapture log;
  auto m = make(broken());
  EXPECT_EQ(log.count("[recap mixer] APM init failed: APM init: no processor — running raw audio"),
            1u);
  for (std::size_t n : {100, 333, 1000}) mic_tx.send(Frame(n, 1));
  sys_tx.send(Frame(10, 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->step());
  EXPECT_EQ(sizes(mic_out), (std::vector<std::size_t>{100, 333, 1000}));
}

TEST_F(MixerTest, DriftTrimsOnlyTheWavQueueBeyondTolerance) {
  struct Case {
    std::size_t mic_total;
    std::size_t dropped;
  } cases[] = {{484800, 2400}, {482400, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mic_total);
    LogCapture log;
    auto m = make(broken());
    ASSERT_TRUE(m->step());  // at the start: no check yet
    clock.advance(std::chrono::seconds(10));
    mic_tx.send(Frame(c.mic_total, 1));
    sys_tx.send(Frame(480000, 1));
    ASSERT_TRUE(m->step());
    EXPECT_EQ(m->counters().mic_drift_drops, c.dropped);
    EXPECT_EQ(m->counters().sys_drift_drops, 0u);
    EXPECT_EQ(m->counters().mic_total, c.mic_total) << "totals keep the whole excess";
    EXPECT_EQ(log.count("[recap mixer] mic drift correction: dropped 2400 samples "
                        "(mic_total=484800 expected=480000)"),
              c.dropped ? 1u : 0u);
    mic_tx.reset();
    sys_tx.reset();
    while (m->step()) {
    }
    ASSERT_TRUE(m->finish());
    std::filesystem::remove(dir_ / "m.wav");
  }
}

TEST_F(MixerTest, PauseDiscardsEverything) {
  LogCapture log;
  auto m = make(identity());
  paused->store(true);
  for (int i = 0; i < 300; ++i) {
    mic_tx.send(Frame(480, 5));
    sys_tx.send(Frame(480, 5));
    clock.advance(Millis(10));  // 3 s
    ASSERT_TRUE(m->step());
  }
  EXPECT_EQ(m->counters().mic_total, 0u);
  EXPECT_EQ(m->counters().sys_total, 0u);
  EXPECT_TRUE(sizes(mic_out).empty());
  EXPECT_TRUE(sizes(sys_out).empty());
  EXPECT_EQ(log.count("[recap mixer] mic_total="), 0u);
  EXPECT_TRUE(sink->capture().empty());
  paused->store(false);
  mic_tx.reset();
  sys_tx.reset();
  while (m->step()) {
  }
  ASSERT_TRUE(m->finish());
  EXPECT_TRUE(wav().empty());
}

TEST_F(MixerTest, StatisticsAndFinalLines) {
  LogCapture log;
  auto m = make(identity());
  mic_tx.send(Frame(480, 1));
  sys_tx.send(Frame(480, 1));
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(m->step());
  EXPECT_EQ(log.count("[recap mixer] mic_total=480 sys_total=480 mic_drops=0 sys_drops=0 "
                      "mic_drift_drops=0 sys_drift_drops=0 mic_buf=0 sys_buf=0 sys_stalled=false"),
            1u);
  mic_tx.reset();
  sys_tx.reset();
  while (m->step()) {
  }
  ASSERT_TRUE(m->finish());
  EXPECT_EQ(log.count("[recap mixer] final: mic_total=480 sys_total=480 mic_drops=0 sys_drops=0 "
                      "mic_drift_drops=0 sys_drift_drops=0"),
            1u);
}

// A full disk (here: a file-size limit) ends the mixer with the writer's error, which the stop
// command then reports, instead of a recording that silently lost its end.
TEST_F(MixerTest, WriteFailureEndsTheMixerWithItsError) {
  auto m = make(broken());
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 100 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool running = true;
  for (int i = 0; i < 100 && running; ++i) {
    mic_tx.send(Frame(4800, 1));
    sys_tx.send(Frame(4800, 1));
    running = m->step();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(running);
  auto st = m->finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "wav write: File too large");
}

}  // namespace
}  // namespace halvo::recap
