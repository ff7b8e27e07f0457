/*
 * Exercises the microphone source in three layers: the pure sample and time arithmetic, the
 * capture and its supervisor against a scripted host, and the ALSA path against a PulseAudio
 * daemon. In the middle layer a fake stream pushes buffers from its own thread, and a test steers
 * it through a control block shared with the devices and streams of that host. Results are read
 * from outside: frames from the channel, health events from the recording sink, lines from the log
 * capture. The supervisor runs concurrently, so the tests wait for an event, a frame or a counted
 * check before they assert.
 */
#include "mic.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "test_support.h"
#include "testing/audio.h"
#include "testing/pulse_daemon.h"

namespace halvo::recap {
namespace {

using testing::LogCapture;
using testing::RecordingSink;

// Averaging, a same-rate resample and quantising run in a row. Stereo {1000, 3000} averages to
// 2000. Quantising truncates, so a float that came out slightly too small would lose one step; the
// entries 1 and -1 would then become 0 and show it. The lone 3000 in a three-channel buffer gives
// 3000 / 3 = 1000.
TEST(MicConvert, DeviceBuffersBecomeMono16Bit) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> in;
    std::uint16_t channels;
    Frame want;
  } cases[] = {
      {"stereo", {1000, 3000, -2000, 0}, 2, {2000, -1000}},
      {"mono passes through", {0, 1, -1, 32767, -32767}, 1, {0, 1, -1, 32767, -32767}},
      {"-32768 is clamped", {-32768}, 1, {-32767}},
      {"short last frame divides by the full count", {3, 3, 3, 6, 6, 6, 3000}, 3, {3, 6, 1000}},
      {"empty", {}, 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantize(resample_nearest(to_mono(std::span<const std::int16_t>(c.in), c.channels),
                                        48000, 48000)),
              c.want)
        << c.name;
  }
  std::vector<float> f = {1.5f, -1.5f, 0.5f, 0.25f, 0.75f};
  EXPECT_EQ(quantize(to_mono(std::span<const float>(f.data(), 2), 1)), (Frame{32767, -32767}));
  // (0.5 + 0.25) / 2 and the lone 0.75 / 2 are both 0.375. Times 32767 that is 12287.6, which
  // truncation makes 12287 where rounding would give 12288.
  EXPECT_EQ(quantize(to_mono(std::span<const float>(f.data() + 2, 3), 2)), (Frame{12287, 12287}));
}

TEST(MicConvert, NearestNeighbourResamplingPerBuffer) {
  std::vector<float> in441(441), in16(160);
  for (std::size_t i = 0; i < in441.size(); ++i) in441[i] = static_cast<float>(i);
  for (std::size_t i = 0; i < in16.size(); ++i) in16[i] = static_cast<float>(i);
  EXPECT_EQ(resample_nearest(in441, 44100, 48000).size(), 480u);
  auto up = resample_nearest(in16, 16000, 48000);
  ASSERT_EQ(up.size(), 480u);
  // From 16 to 48 kHz each input sample is repeated three times: outputs 0 to 2 carry sample 0,
  // outputs 3 to 5 carry sample 1. A value in between would mean interpolation.
  for (std::size_t i = 0; i < 480; ++i) EXPECT_EQ(up[i], static_cast<float>(i / 3)) << i;
  EXPECT_EQ(resample_nearest(in16, 96000, 48000).size(), 80u);
  EXPECT_TRUE(resample_nearest({}, 44100, 48000).empty());
}

TEST(MicConvert, InterruptibleSleep) {
  std::atomic<bool> running{true};
  EXPECT_TRUE(sleep_interruptible(Millis(0), running));
  running = false;
  // The flag is already false, so the hour must not even begin; a sleep that looked at it only at
  // the end would hang the test.
  EXPECT_FALSE(sleep_interruptible(std::chrono::hours(1), running));
}

// A host whose devices deliver buffers from a thread while `deliver` is set.
struct FakeHost : AudioHost {
  // Devices and streams hold this by shared pointer, so a test can still steer them once the
  // capture runs. The atomics may change while a stream thread is active; the plain members
  // describing the device are set before start, because nothing guards them.
  struct Control {
    std::atomic<bool> deliver{true};
    std::atomic<int> builds{0};
    std::atomic<int> fail_builds{0};  // the next N builds fail
    std::atomic<std::uint64_t> overrun{0};  // frames the device loses before its next buffer
    InputConfig config{2, 48000, SampleFormat::kI16};
    std::string config_error;
    std::vector<std::string> names = {"hw:0", "USB Mic", "pulse"};
    bool has_default = true;
    std::string last_opened;
  };
  std::shared_ptr<Control> ctl = std::make_shared<Control>();

  struct Stream : InputStream {
    std::shared_ptr<Control> ctl;
    InputCallbacks cb;
    std::atomic<bool> on{false};
    std::thread th;
    Status play() override {
      on = true;
      th = std::thread([this] {
        // 960 interleaved samples on two channels are 480 mono samples, 10 ms at 48 kHz. They come
        // roughly every 5 ms.
        std::vector<std::int16_t> buf(960, 100);
        while (on) {
          // The exchange reads and clears the request in one step, so one store by a test yields
          // one overrun report, made on the stream's thread ahead of the next buffer.
          if (auto lost = ctl->overrun.exchange(0); lost > 0) cb.on_overrun(lost);
          if (ctl->deliver) cb.on_i16(buf.data(), buf.size());
          std::this_thread::sleep_for(Millis(5));
        }
      });
      return ok_status();
    }
    // The thread uses this stream's members, so it must have ended before they are destroyed:
    // clear the flag, then join. The joinable test covers a stream that was built but never
    // played.
    ~Stream() override {
      on = false;
      if (th.joinable()) th.join();
    }
  };
  struct Device : InputDevice {
    std::shared_ptr<Control> ctl;
    std::string n;
    Result<std::string> name() const override { return n; }
    Result<InputConfig> default_input_config() override {
      if (!ctl->config_error.empty()) return Result<InputConfig>::fail(ctl->config_error);
      return ctl->config;
    }
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig&,
                                                            InputCallbacks cb) override {
      // Failed attempts count as builds too and also set last_opened. fail_builds counts down, so
      // with 1 the next build fails and the one after it succeeds.
      ++ctl->builds;
      ctl->last_opened = n;
      if (ctl->fail_builds > 0) {
        --ctl->fail_builds;
        return Result<std::unique_ptr<InputStream>>::fail("Device or resource busy");
      }
      auto s = std::make_unique<Stream>();
      s->ctl = ctl;
      s->cb = std::move(cb);
      return std::unique_ptr<InputStream>(std::move(s));
    }
  };
  std::unique_ptr<InputDevice> make(const std::string& n) {
    auto d = std::make_unique<Device>();
    d->ctl = ctl;
    d->n = n;
    return d;
  }
  Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override {
    std::vector<std::unique_ptr<InputDevice>> v;
    for (auto& n : ctl->names) v.push_back(make(n));
    return v;
  }
  // The name "default" is absent from the default `names`, which lets a test tell the fallback
  // from a match by label. Null stands for a host without a default device.
  std::unique_ptr<InputDevice> default_input_device() override {
    return ctl->has_default ? make("default") : nullptr;
  }
};

// Blank labels count as no label and take the default silently; only a label with text that
// matches no device logs the fallback. The match is case-sensitive, so "usb mic" misses "USB Mic".
TEST(MicDevice, LabelIsTrimmedAndMatchedExactly) {
  struct Case {
    std::optional<std::string> label;
    const char* chosen;
    bool not_found_line;
  } cases[] = {
      {"  USB Mic\t", "USB Mic", false},
      {"\xC2\xA0USB Mic\xE3\x80\x80", "USB Mic", false},  // Unicode blanks
      {"usb mic", "default", true},
      {"", "default", false},
      {"   ", "default", false},
      {std::nullopt, "default", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeHost host;
    auto d = select_input_device(host, c.label);
    ASSERT_TRUE(d);
    EXPECT_EQ(d.value()->name().value(), c.chosen);
    EXPECT_EQ(
        log.count("[recap mic] requested device 'usb mic' not found — falling back to default"),
        c.not_found_line ? 1u : 0u);
    // The total is checked as well, so an extra line in other words cannot pass unnoticed.
    EXPECT_EQ(log.lines().size(), c.not_found_line ? 1u : 0u);
  }
}

TEST(MicCapture, FirstBuildFailuresAreTheStartError) {
  struct Case {
    std::function<void(FakeHost::Control&)> setup;
    const char* error;
  } cases[] = {
      {[](auto& c) { c.has_default = false; }, "no default input device"},
      {[](auto& c) { c.config_error = "No such device"; }, "mic config: No such device"},
      {[](auto& c) { c.config.format = SampleFormat::kI32; }, "unsupported sample format: I32"},
      {[](auto& c) { c.config.format = SampleFormat::kU8; }, "unsupported sample format: U8"},
      {[](auto& c) { c.fail_builds = 1; }, "mic stream: Device or resource busy"},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeHost>();
    c.setup(*host->ctl);
    auto sink = std::make_shared<RecordingSink>();
    auto [tx, rx] = make_channel<Frame>();
    auto m = MicCapture::start(48000, tx, sink, std::nullopt, host);
    ASSERT_FALSE(m);
    // In the fail_builds case a second attempt would succeed, so getting the error shows that
    // start gives up after its first build.
    EXPECT_EQ(m.error(), c.error);
    EXPECT_TRUE(sink->capture().empty()) << "no health event for a failed start";
  }
}

// Buffers come every 5 ms or so, which leaves the 300 ms stall limit about sixty times that gap: a
// busy machine should not look like a stall. The failure window and limit keep their defaults of
// 60 seconds and 4, on which the test of the final verdict relies.
MicTimings fast_mic() {
  MicTimings t;
  t.check_interval = Millis(20);
  t.stall_limit_ms = 300;
  t.backoff_base_ms = 20;
  t.backoff_cap_ms = 160;
  t.sleep_slice = Millis(20);
  return t;
}

TEST(MicCapture, DeliversMonoFramesAndReportsOk) {
  auto host = std::make_shared<FakeHost>();
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  // The sender is moved in, so the test keeps no sending end; with one left here the channel could
  // not report closed after the stop.
  auto m = MicCapture::start(48000, std::move(tx), sink, std::nullopt, host, fast_mic());
  ASSERT_TRUE(m) << m.error();
  Frame f;
  ASSERT_EQ(rx.recv_for(f, std::chrono::seconds(10)), RecvStatus::kItem);
  EXPECT_EQ(f, Frame(480, 100));  // stereo 960 samples: 480 mono frames
  ASSERT_TRUE(sink->wait_capture(1));
  EXPECT_EQ(sink->capture()[0], (CaptureHealth{"mic", "ok", std::nullopt, false}));
  m.value()->stop();
  m.value()->stop();  // a second stop does nothing
  // Frames queued before the stop still come out first, so they are drained before the closed
  // state is checked.
  while (rx.try_recv(f) == RecvStatus::kItem) {
  }
  EXPECT_EQ(rx.try_recv(f), RecvStatus::kClosed) << "stop releases every sending end";
}

// At 48 kHz 24000 frames are 500 ms and 4800 are 100 ms. The second health detail says 100 ms and
// 2 overruns: the time is that of the latest overrun alone, while the count runs on.
TEST(MicCapture, AnOverrunIsCountedInTheHealthAndItsLostTimeWrittenAsSilence) {
  auto host = std::make_shared<FakeHost>();
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  auto m = MicCapture::start(48000, std::move(tx), sink, std::nullopt, host, fast_mic());
  ASSERT_TRUE(m) << m.error();
  Frame f;
  ASSERT_EQ(rx.recv_for(f, std::chrono::seconds(10)), RecvStatus::kItem);
  // Half a second lost, then a tenth: each comes as that much silence between the buffers.
  for (auto [frames, health] : {std::pair<std::uint64_t, const char*>{24000, "overrun: 500 ms written as silence (1 overrun)"},
                                {4800, "overrun: 100 ms written as silence (2 overruns)"}}) {
    host->ctl->overrun = frames;
    // Ordinary buffers queued ahead of the overrun are skipped; the first frame that differs has
    // to be the silence, in one piece.
    do {
      ASSERT_EQ(rx.recv_for(f, std::chrono::seconds(10)), RecvStatus::kItem);
    } while (f == Frame(480, 100));
    EXPECT_EQ(f, Frame(frames, 0));
    ASSERT_EQ(rx.recv_for(f, std::chrono::seconds(10)), RecvStatus::kItem);
    EXPECT_EQ(f, Frame(480, 100)) << "the device's buffers go on after it";
    // Frame and health event reach the test by separate ways, so the frame's arrival does not
    // prove that the event is there yet.
    ASSERT_TRUE(sink->wait([&](auto& c, auto&) { return !c.empty() && c.back().detail == health; }))
        << health;
    EXPECT_EQ(sink->capture().back(), (CaptureHealth{"mic", "ok", health, false}));
  }
  m.value()->stop();
}

TEST(MicCapture, TheFramesAnOverrunLostAreThoseTheClockCountsBeyondTheDelivered) {
  using std::chrono::milliseconds;
  // One second at 48 kHz is 48000 frames; 40000 were delivered, so 8000 are lost.
  EXPECT_EQ(frames_lost(milliseconds(1000), 48000, 40000), 8000u);
  EXPECT_EQ(frames_lost(milliseconds(1500), 44100, 0), 66150u);
  EXPECT_EQ(frames_lost(milliseconds(1000), 48000, 48000), 0u);
  EXPECT_EQ(frames_lost(milliseconds(1000), 48000, 50000), 0u) << "a device ahead of the clock";
  // A negative time gives zero, since the result is unsigned and a negative difference would wrap
  // to a huge count.
  EXPECT_EQ(frames_lost(milliseconds(-5), 48000, 0), 0u);
  // Ten hours are 36,000,000 ms, and that times 48000 no longer fits 32 bits although the answer
  // itself does.
  EXPECT_EQ(frames_lost(std::chrono::hours(10), 48000, 0), 1'728'000'000u);
}

// Counts the supervisor's checks, so that a test knows one has run after a change it made.
class CheckCounter {
 public:
  // The hook keeps a pointer to this counter, so the counter must outlive the capture: declare it
  // first and it is destroyed last.
  MicTimings timings(MicTimings t) {
    t.check_wait = [this](Millis d) {
      {
        std::lock_guard l(mu_);
        ++waits_;
      }
      cv_.notify_all();
      // The hook takes the place of the supervisor's own sleep, so it has to sleep itself or the
      // checks would run without a pause.
      std::this_thread::sleep_for(d);
    };
    return t;
  }
  // Waits until a whole check has run after this call; the limit is a safety net only.
  bool one_more_check() {
    std::unique_lock l(mu_);
    // The check that follows the second wait begun from now on certainly started after it.
    const auto target = waits_ + 2;
    // With waits_ at 5, a check may be half done when the call comes. Wait 6 begins after that
    // one, the next check then runs whole, and wait 7 begins once it has ended; hence the target
    // 7.
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return waits_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t waits_ = 0;
};

TEST(MicCapture, StallRebuildsAndTheFourthFailureInAWindowIsFinal) {
  LogCapture log;
  auto host = std::make_shared<FakeHost>();
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  CheckCounter checks;
  auto m = MicCapture::start(48000, std::move(tx), sink, std::nullopt, host,
                             checks.timings(fast_mic()));
  ASSERT_TRUE(m);
  // Builds go on succeeding while no buffer arrives, so each rebuild reports "recovered" and then
  // stalls again after 300 ms. That reaches the limit of 4 well inside the 60 second window.
  host->ctl->deliver = false;
  // stall → reconnecting, rebuild → ok/recovered, three times; the fourth stall is final.
  ASSERT_TRUE(sink->wait([](auto& c, auto&) { return !c.empty() && c.back().state == "failed"; }));
  auto ev = sink->capture();
  std::vector<CaptureHealth> want = {{"mic", "ok", std::nullopt, false}};
  for (int i = 0; i < 3; ++i) {
    want.push_back({"mic", "reconnecting", "callback stall", false});
    want.push_back({"mic", "ok", "recovered", false});
  }
  want.push_back({"mic", "reconnecting", "callback stall", false});
  want.push_back({"mic", "failed", "3 mic stalls in 60s", true});
  EXPECT_EQ(ev, want);
  // One build from start and one after each of the first three stalls; the fourth stall is logged
  // and reported but gets no build.
  EXPECT_EQ(host->ctl->builds, 4);
  EXPECT_EQ(log.count("[recap mic] callback stall "), 4u);

  // Failed stays failed: a retry changes nothing until stop.
  m.value()->retry_flag()->store(true);
  host->ctl->deliver = true;
  // Without this wait, unchanged counts could merely mean that the supervisor had not yet looked
  // at the retry flag.
  ASSERT_TRUE(checks.one_more_check());
  EXPECT_EQ(sink->capture().size(), want.size());
  EXPECT_EQ(host->ctl->builds, 4);
  Frame f;
  while (rx.try_recv(f) == RecvStatus::kItem) {
  }
  EXPECT_EQ(rx.try_recv(f), RecvStatus::kTimeout) << "the channel stays open while failed";
}

TEST(MicCapture, UserRetryRebuildsAndFailedRebuildsReportTheirError) {
  LogCapture log;
  auto host = std::make_shared<FakeHost>();
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  auto m = MicCapture::start(48000, std::move(tx), sink, "  USB Mic ", host, fast_mic());
  ASSERT_TRUE(m);
  // The predicate below calls c.back() with no check for an empty list; this wait makes sure that
  // the first event is there.
  ASSERT_TRUE(sink->wait_capture(1));
  // Set before the retry flag, so that the first rebuild fails and the second succeeds. That gives
  // the four events checked below: ok, user retry, the build error, recovered.
  host->ctl->fail_builds = 1;
  m.value()->retry_flag()->store(true);
  ASSERT_TRUE(sink->wait(
      [](auto& c, auto&) { return c.back().detail == std::optional<std::string>("recovered"); }));
  auto ev = sink->capture();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1], (CaptureHealth{"mic", "reconnecting", "user retry", false}));
  EXPECT_EQ(ev[2],
            (CaptureHealth{"mic", "reconnecting", "mic stream: Device or resource busy", false}));
  EXPECT_EQ(ev[3], (CaptureHealth{"mic", "ok", "recovered", false}));
  EXPECT_EQ(log.count("[recap mic] user retry — rebuilding stream"), 1u);
  EXPECT_EQ(log.count("[recap mic] rebuild failed: mic stream: Device or resource busy"), 1u);
  EXPECT_EQ(host->ctl->last_opened, "USB Mic") << "every rebuild selects the device again";
}

TEST(MicCapture, StopDuringALongBackoffReturnsPromptly) {
  auto host = std::make_shared<FakeHost>();
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  MicTimings t = fast_mic();
  t.backoff_base_ms = 3600 * 1000;  // an hour
  // The cap has to rise with the base; the 160 ms of the fast timings would otherwise cut the hour
  // short.
  t.backoff_cap_ms = 3600 * 1000;
  auto m = MicCapture::start(48000, std::move(tx), sink, std::nullopt, host, t);
  ASSERT_TRUE(m);
  host->ctl->deliver = false;
  // The second event is the reconnecting one, so the supervisor is entering its back-off when stop
  // is called.
  ASSERT_TRUE(sink->wait_capture(2));
  // Without an interruptible back-off the stop would take an hour: wait a bounded time.
  auto capture = std::shared_ptr<MicCapture>(std::move(m.value()));
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  // A stop that hangs must fail the test, not block it, so it runs on a detached thread. That
  // thread may outlast the test function and therefore shares ownership of the capture and the
  // promise.
  std::thread([capture, stopped] {
    capture->stop();
    stopped->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "stop() did not return during a back-off of an hour";
}

// The ALSA path for real: ALSA's PulseAudio plugin reading a null sink's monitor.
TEST(MicCaptureAlsa, CapturesAToneThroughThePulsePlugin) {
  testing::PulseDaemon pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  ::setenv("PULSE_SOURCE", (std::string(testing::kMicSink) + ".monitor").c_str(), 1);
  auto raw = pulse.dir() / "mic.raw";
  testing::write_raw(raw, testing::tone(1000, 30, 0.3));
  ASSERT_GT(pulse.play(testing::kMicSink, raw), 0);

  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  auto m = MicCapture::start(48000, std::move(tx), sink, "pulse", alsa_host());
  ASSERT_TRUE(m) << m.error();
  std::vector<std::int16_t> got;
  Frame f;
  while (got.size() < 48000) {
    ASSERT_NE(rx.recv_for(f, std::chrono::seconds(10)), RecvStatus::kClosed);
    got.insert(got.end(), f.begin(), f.end());
  }
  m.value()->stop();
  ::unsetenv("PULSE_SOURCE");
  // The first half second is left out of the measurement. The loop collected at least 48000
  // samples, so the span stays inside the vector.
  std::span<const std::int16_t> tail(got.data() + 24000, 24000);
  // 24000 samples at 48 kHz hold 500 whole periods of 1000 Hz and 850 of 1700 Hz, so a pure tone
  // leaves next to nothing at 1700. Silence fails as well, because zero is not greater than zero.
  EXPECT_GT(testing::goertzel(tail, 1000), 100 * testing::goertzel(tail, 1700));
  EXPECT_EQ(sink->capture().front(), (CaptureHealth{"mic", "ok", std::nullopt, false}));
}

}  // namespace
}  // namespace halvo::recap
