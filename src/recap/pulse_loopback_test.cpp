/*
 * Tests the system-audio source, first with shell scripts in the place of `pactl` and `parec`,
 * then with the real programs and a sound server run by the test. A script's output and exit
 * status decide what the capture sees; the results come back as health events in a RecordingSink,
 * as frames on the channel and as log lines. Most capture tests use shortened timings, so stalls
 * and back-offs take milliseconds. Waits on the sink or channel come before the checks, because
 * the capture works on its own threads.
 */
#include "pulse_loopback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "test_support.h"
#include "testing/audio.h"
#include "testing/pulse_daemon.h"
#include "testing/temp_dir.h"

namespace halvo::recap {
namespace {

using testing::LogCapture;
using testing::RecordingSink;

class FakePrograms : public ::testing::Test {
 protected:
  // A shell script standing in for pactl or parec.
  std::string script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing. A second call with the same name
    // replaces the script.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // pactl naming the sink "sink", parec running `parec_body`.
  SystemPrograms programs(const std::string& parec_body) {
    SystemPrograms p;
    p.pactl = script("pactl", "echo sink");
    p.parec = script("parec", parec_body);
    return p;
  }
  halvo::testing::TempDir temp_{"recap-fake"};
  // Must stay below temp_: members are initialised in the order of their declaration, and this one
  // reads temp_.
  std::filesystem::path dir_ = temp_.path();
};

// The sink's name counts only when pactl exits with 0 and prints something besides white space,
// which is trimmed. The octal \377 is the byte 0xFF, which is not valid UTF-8 and comes back as
// U+FFFD (EF BF BD).
TEST_F(FakePrograms, MonitorSourceFromTheDefaultSink) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"printf 'alsa_output.pci.analog-stereo\\n'", "alsa_output.pci.analog-stereo.monitor"},
      {"printf '  \\n\\t'", "@DEFAULT_MONITOR@"},
      {"echo sink; exit 1", "@DEFAULT_MONITOR@"},
      {"printf 'bad\\377name'", "bad\xEF\xBF\xBDname.monitor"},
      {"exec sleep 30", "@DEFAULT_MONITOR@"},  // a hung pactl is given up on
  };
  for (const auto& c : cases) {
    SystemPrograms p;
    p.pactl = script("pactl", c.body);
    // 300 ms is far below the 30 s sleep of the hung case, so that case passes only through the
    // timeout.
    EXPECT_EQ(resolve_monitor_source(p, Millis(300)), c.want) << c.body;
  }
  SystemPrograms missing;
  missing.pactl = (dir_ / "no-such-pactl").string();
  EXPECT_EQ(resolve_monitor_source(missing), "@DEFAULT_MONITOR@");
}

// parec must not outlive the source that reads it, nor the program when it is killed: it gets
// SIGTERM once the thread that started it ends.
TEST(ChildProcess, EndsWhenTheThreadThatStartedItEnds) {
  std::optional<ChildProcess> child;
  // The child is moved out to the enclosing scope, so it is the end of the thread, not the
  // destructor of ChildProcess, that ends the process. A failed ASSERT in here leaves only the
  // lambda, hence the second check after the join.
  std::thread([&] {
    auto c = ChildProcess::spawn({"sleep", "1000"});
    ASSERT_TRUE(c) << c.error();
    child.emplace(std::move(c.value()));
  }).join();
  ASSERT_TRUE(child);
  // Returns the raw wait status, which the W* macros take apart. A child that got no signal would
  // hold the test for the full 1000 seconds.
  const int status = child->wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(SystemDecode, LittleEndianSamplesAndCommandLine) {
  // Low byte first: 34 12 is 0x1234 = 4660, FF FF is -1, 00 80 is 0x8000 = -32768. The seventh
  // byte has no partner and gives no sample.
  const std::uint8_t bytes[] = {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80, 0x07};
  EXPECT_EQ(decode_s16le(bytes), (Frame{4660, -1, -32768}));
  EXPECT_EQ(decode_s16le(std::span<const std::uint8_t>(bytes, 1)).size(), 0u);
  EXPECT_EQ(decode_s16le(std::vector<std::uint8_t>(1920, 0)).size(), 960u);
  EXPECT_EQ(parec_argv("parec", "x.monitor", 48000),
            (std::vector<std::string>{"parec", "--format=s16le", "--rate=48000", "--channels=1",
                                      "--raw", "--latency-msec=20", "-d", "x.monitor"}));
}

// A silent parec counts as stalled after 150 ms, looked for every 20 ms. The failure window and
// limit keep their defaults of 60 s and 4, on which the exit test relies.
SystemTimings fast_sys() {
  SystemTimings t;
  t.watchdog_interval = Millis(20);
  t.stall_limit_ms = 150;
  t.backoff_base_ms = 20;
  t.backoff_cap_ms = 160;
  t.sleep_slice = Millis(10);
  t.read_poll = Millis(10);
  t.pactl_timeout = Millis(500);
  return t;
}

TEST_F(FakePrograms, MissingParecRefusesTheStartWithoutEvents) {
  SystemPrograms p;
  p.pactl = script("pactl", "echo sink");
  // pactl works here, so the error can come only from starting parec.
  p.parec = (dir_ / "no-such-parec").string();
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  auto s = SystemCapture::start(48000, std::move(tx), sink, p, fast_sys());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "spawn parec: No such file or directory");
  EXPECT_TRUE(sink->capture().empty());
}

// A pactl that cannot reach the sound server, or is refused by it, refuses the recording in
// words before parec is started; other failures of pactl leave the default monitor.
TEST_F(FakePrograms, SoundServerRefusalSeenByPactlRefusesTheStart) {
  // No `want` means that the start must succeed. The last two cases do so for different reasons:
  // one failure is not about reaching the server, and the other pactl complains but exits with 0.
  // Where pactl prints two lines, only the first is quoted.
  struct Case {
    const char* pactl;
    std::optional<std::string> want;
  } cases[] = {
      {"echo 'Connection failure: Connection refused' >&2; "
       "echo 'pa_context_connect() failed: Connection refused' >&2; exit 1",
       "system sound: no sound server is running (Connection failure: Connection refused)"},
      {"echo 'Connection failure: Access denied' >&2; exit 1",
       "system sound: permission to use the capture device was denied (Connection failure: "
       "Access denied)"},
      {"echo 'Failed to get server information: Invalid argument' >&2; exit 1", std::nullopt},
      {"echo 'Connection failure: Connection refused' >&2; echo sink", std::nullopt},
  };
  for (const auto& c : cases) {
    // parec works in every case, so the outcome depends on pactl alone.
    SystemPrograms p = programs("printf 'ab'; exec sleep 1000");
    p.pactl = script("pactl", c.pactl);
    auto sink = std::make_shared<RecordingSink>();
    auto [tx, rx] = make_channel<Frame>();
    auto s = SystemCapture::start(48000, std::move(tx), sink, p, fast_sys());
    if (c.want) {
      ASSERT_FALSE(s) << c.pactl;
      EXPECT_EQ(s.error(), *c.want);
      EXPECT_TRUE(sink->capture().empty());
    } else {
      EXPECT_TRUE(s) << c.pactl << ": " << s.error();
    }
  }
}

// A parec that delivers a sample and exits, again and again: the fourth exit in the window is
// final. What it says on its way out is the detail of each end, in words.
TEST_F(FakePrograms, ParecThatKeepsExitingFailsAtTheFourthExit) {
  // The blank line that opens the third message is skipped: the detail quotes the first line with
  // text in it.
  struct Case {
    const char* body;
    std::string detail;
  } cases[] = {
      {"printf 'ab'; exit 0", "parec exited (EOF)"},
      {"printf 'ab'; echo 'Stream error: Connection terminated' >&2; exit 1",
       "parec exited (EOF): no sound server is running (Stream error: Connection terminated)"},
      {"printf 'ab'; printf '\\nStream error: No such entity\\n' >&2; exit 1",
       "parec exited (EOF): no capture device was found (Stream error: No such entity)"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    SystemPrograms p = programs(c.body);
    auto sink = std::make_shared<RecordingSink>();
    auto [tx, rx] = make_channel<Frame>();
    SystemTimings t = fast_sys();
    // An hour, so that no stall report can slip in among the expected events.
    t.stall_limit_ms = 3600 * 1000;
    auto s = SystemCapture::start(48000, std::move(tx), sink, p, t);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(sink->wait([](auto& e, auto&) { return !e.empty() && e.back().state == "failed"; }))
        << ::testing::PrintToString(log.lines()) << sink->capture().size();
    std::vector<CaptureHealth> want;
    // Each run gives an "ok" and a "reconnecting", the fourth one too, before the final "failed":
    // 4 * 2 + 1 = 9 events.
    for (int i = 0; i < 4; ++i) {
      want.push_back({"system", "ok", std::nullopt, false});
      want.push_back({"system", "reconnecting", c.detail, false});
    }
    want.push_back({"system", "failed", "3 parec failures in 60s", true});
    EXPECT_EQ(sink->capture(), want);
    // The monitor is logged once for the whole capture, not once for each of the four runs.
    EXPECT_EQ(log.count("[recap pulse] capturing monitor: sink.monitor"), 1u);
    EXPECT_EQ(log.count("[recap pulse] " + c.detail + " — reconnecting"), 4u);
    // The supervisor has ended and released the channel.
    Frame f;
    RecvStatus rs;
    // The bytes 'a' (0x61) and 'b' (0x62) make the one sample 0x6261. The loop also ends on a
    // timeout, which the check after it tells from a closed channel.
    while ((rs = rx.recv_for(f, std::chrono::seconds(10))) == RecvStatus::kItem)
      EXPECT_EQ(f, Frame{0x6261});
    EXPECT_EQ(rs, RecvStatus::kClosed);
  }
}

TEST_F(FakePrograms, SilentParecIsReportedStalledAndRestarted) {
  // `exec` replaces the shell with sleep, so the signal meant for parec reaches the process that
  // holds the pipe.
  SystemPrograms p = programs("exec sleep 1000");
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  auto s = SystemCapture::start(48000, std::move(tx), sink, p, fast_sys());
  ASSERT_TRUE(s);
  ASSERT_TRUE(sink->wait_capture(4));
  // Another stall may already have added events by now, so only the first four are compared. They
  // show that a stall leads to a restart by the same "restart requested" path that a user's
  // request takes.
  auto ev = sink->capture();
  EXPECT_EQ(ev[0], (CaptureHealth{"system", "ok", std::nullopt, false}));
  EXPECT_EQ(ev[1], (CaptureHealth{"system", "stalled", "parec stalled — restarting", true}));
  EXPECT_EQ(ev[2], (CaptureHealth{"system", "reconnecting", "restart requested", false}));
  EXPECT_EQ(ev[3], (CaptureHealth{"system", "ok", std::nullopt, false}));
  s.value()->stop();
}

TEST_F(FakePrograms, UserRestartAndStopWhileReading) {
  // `$$` is the shell's process id, and `exec` keeps it, so the file lists the ids of the sleeping
  // processes themselves.
  SystemPrograms p = programs("echo $$ >> " + (dir_ / "pids").string() + "; exec sleep 1000");
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  SystemTimings t = fast_sys();
  t.stall_limit_ms = 3600 * 1000;  // no stall reports in this test
  auto s = SystemCapture::start(48000, std::move(tx), sink, p, t);
  ASSERT_TRUE(s);
  auto runs_started = [&](int want) {  // bounded wait for the fake to record its pid
    // At most 1000 waits of 10 ms, about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream f(dir_ / "pids");
      int pid, n = 0;
      while (f >> pid) ++n;
      if (n >= want) return true;
      std::this_thread::sleep_for(Millis(10));
    }
    return false;
  };
  ASSERT_TRUE(sink->wait_capture(1));
  // The "ok" event may come before the script has written its id. A restart at that point could
  // kill the run unrecorded, and the count of two at the end would fail.
  ASSERT_TRUE(runs_started(1));
  s.value()->restart_flag()->store(true);
  ASSERT_TRUE(sink->wait_capture(3));
  ASSERT_TRUE(runs_started(2));
  s.value()->stop();
  auto ev = sink->capture();
  EXPECT_EQ(ev.size(), 3u) << "stopping emits nothing";
  EXPECT_EQ(ev[1], (CaptureHealth{"system", "reconnecting", "restart requested", false}));
  // Every parec run was killed and reaped.
  std::ifstream pids(dir_ / "pids");
  int pid, n = 0;
  while (pids >> pid) {
    ++n;
    // Signal 0 only asks whether the process exists. It would still succeed for a killed process
    // that nobody had waited for, so this checks the reaping too.
    EXPECT_NE(::kill(pid, 0), 0) << pid;
  }
  EXPECT_EQ(n, 2);
}

// Without a sound server the start says so; a server started afterwards serves the next start.
TEST(SystemCaptureReal, NoSoundServerThenOne) {
  // The server is not started yet, so the first attempt runs the real pactl against nothing.
  testing::PulseDaemon pulse(false);
  {
    auto sink = std::make_shared<RecordingSink>();
    auto [tx, rx] = make_channel<Frame>();
    auto s = SystemCapture::start(48000, std::move(tx), sink);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "system sound: no sound server is running (Connection failure: Connection refused)");
  }
  ASSERT_TRUE(pulse.start()) << pulse.error();
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  auto s = SystemCapture::start(48000, std::move(tx), sink);
  ASSERT_TRUE(s) << s.error();
  Frame f;
  // One frame is enough to show that audio flows from the new server.
  EXPECT_EQ(rx.recv_for(f, std::chrono::seconds(10)), RecvStatus::kItem);
  s.value()->stop();
}

TEST(SystemCaptureReal, RecordsTheDefaultSinkMonitor) {
  testing::PulseDaemon pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  EXPECT_EQ(resolve_monitor_source(), std::string(testing::kSysSink) + ".monitor");
  auto raw = pulse.dir() / "sys.raw";
  testing::write_raw(raw, testing::tone(440, 30, 0.3));
  ASSERT_GT(pulse.play(testing::kSysSink, raw), 0);
  LogCapture log;
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<Frame>();
  auto s = SystemCapture::start(48000, std::move(tx), sink);
  ASSERT_TRUE(s) << s.error();
  std::vector<std::int16_t> got;
  Frame f;
  // 48000 samples are one second at the rate asked for.
  while (got.size() < 48000) {
    ASSERT_EQ(rx.recv_for(f, std::chrono::seconds(10)), RecvStatus::kItem);
    got.insert(got.end(), f.begin(), f.end());
  }
  s.value()->stop();
  EXPECT_EQ(log.count("[recap pulse] capturing monitor: recap_sys.monitor"), 1u);
  // Skips the first half second, where the recording may still be settling, and judges the 24000
  // samples after it.
  std::span<const std::int16_t> tail(got.data() + 24000, 24000);
  // Comparing with a frequency that was not played makes the check independent of the volume, and
  // silence fails it, since 0 is not greater than 0.
  EXPECT_GT(testing::goertzel(tail, 440), 100 * testing::goertzel(tail, 1000));
}

}  // namespace
}  // namespace halvo::recap
