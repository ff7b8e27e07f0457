/*
 * Tests the engine at three levels: the settings rules as plain functions, the commands on fake
 * sources, and whole recordings on a PulseAudio daemon with a local WebSocket server. In the
 * fixture the fakes hand their flags and the last request back to the test, which can also make a
 * source refuse or the mixer throw before it calls start(). The mixer there is the real one in a
 * thin wrapper. The end-to-end tests set a process-wide environment variable while they run, and
 * judge the outcome by the WAV file, the server's log and the reported duration.
 */
#include "capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <thread>

#include "mic.h"
#include "pulse_loopback.h"
#include "test_support.h"
#include "testing/audio.h"
#include "testing/pulse_daemon.h"
#include "testing/ws_server.h"
#include "testing/temp_dir.h"

namespace halvo::recap {
namespace {

using testing::RecordingSink;

TEST(CaptureSettings, EchoCancellationSwitch) {
  // Unset and false are told apart: unset echo cancellation counts as on. In the fourth case both
  // switches are on, and headset mode wins.
  struct Case {
    std::optional<bool> aec, headset;
    bool want;
  } cases[] = {{std::nullopt, std::nullopt, true}, {true, std::nullopt, true},
               {false, std::nullopt, false},       {true, true, false},
               {std::nullopt, true, false},        {true, false, true}};
  for (const auto& c : cases) EXPECT_EQ(aec_switch(c.aec, c.headset), c.want);
}

TEST(CaptureSettings, MeetingIds) {
  // Both sides of the length limit are tried: 128 characters pass here, and the same string with
  // one more fails below.
  const std::string longest(128, 'x');
  for (const std::string& ok :
       {std::string("abc"), std::string("6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f"),
        std::string("A_b-9"), longest})
    EXPECT_TRUE(valid_meeting_id(ok)) << ok;
  // "é" is a letter, but its bytes lie outside ASCII; "/" and ".." matter most, as the id becomes
  // part of a path.
  for (const std::string& bad :
       {std::string(""), std::string("a/b"), std::string("a.b"), std::string("a b"),
        std::string(".."), std::string("é"), std::string("a\nb"), longest + "x"})
    EXPECT_FALSE(valid_meeting_id(bad)) << bad;
}

TEST(CaptureSettings, RecordingsFolder) {
  // Makes an EnvLookup from a map. The map is captured by value, so the lookup can outlive the
  // argument; a missing name gives nullopt while a name set to "" gives an empty string, a
  // difference the cases below depend on.
  auto env = [](std::map<std::string, std::string> m) -> EnvLookup {
    return [m](const char* n) -> std::optional<std::string> {
      auto it = m.find(n);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(recordings_dir(env({{"HOME", "/home/u"}})).value(),
            "/home/u/.local/share/com.halvo.phone/recordings");
  // An empty XDG_DATA_HOME counts as unset and HOME is used; in the next case a real value wins
  // over HOME.
  EXPECT_EQ(recordings_dir(env({{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}})).value(),
            "/home/u/.local/share/com.halvo.phone/recordings");
  EXPECT_EQ(recordings_dir(env({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x"}})).value(),
            "/x/com.halvo.phone/recordings");
  // An empty HOME is no home: recordings never land in a folder relative to where we run.
  EXPECT_FALSE(recordings_dir(env({{"HOME", ""}})));
  auto none = recordings_dir(env({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "HOME: environment variable not found");
}

// A source that delivers nothing until stopped.
struct FakeSource : CaptureSource {
  // An open sender keeps the channel alive. Dropping it in stop() is the only sign of the end the
  // mixer gets from this source, and the engine's join relies on it.
  Sender<Frame> tx;
  // The fixture holds a second reference, so the flag can still be read after the engine has
  // released the source.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  void stop() override { tx.reset(); }
  std::shared_ptr<std::atomic<bool>> retry_flag() override { return flag; }
};

class CaptureEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With only XDG_DATA_HOME known, recordings land in the test's own temporary folder.
    cfg.env = [this](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "XDG_DATA_HOME") return dir_.string();
      return std::nullopt;
    };
    // The port is a closed one, so these tests also show that a recording starts and stops without
    // a reachable backend.
    cfg.backend_port = [] { return static_cast<std::uint16_t>(testing::closed_port()); };
    cfg.backend_token = [] { return std::string("tok"); };
    cfg.start_mic = [this](std::uint32_t, Sender<Frame> tx, std::shared_ptr<EventSink>,
                           const StartRequest& r) -> Result<std::unique_ptr<CaptureSource>> {
      last_request = r;
      if (!mic_error.empty()) return Result<std::unique_ptr<CaptureSource>>::fail(mic_error);
      auto s = std::make_unique<FakeSource>();
      s->tx = std::move(tx);
      mic_flag = s->flag;
      return std::unique_ptr<CaptureSource>(std::move(s));
    };
    cfg.start_system = [this](std::uint32_t, Sender<Frame> tx, std::shared_ptr<EventSink>,
                              const StartRequest&) -> Result<std::unique_ptr<CaptureSource>> {
      if (!sys_error.empty()) return Result<std::unique_ptr<CaptureSource>>::fail(sys_error);
      auto s = std::make_unique<FakeSource>();
      s->tx = std::move(tx);
      sys_flag = s->flag;
      return std::unique_ptr<CaptureSource>(std::move(s));
    };
    cfg.streams.backoff_base_ms = 5;
    cfg.streams.backoff_cap_ms = 20;
    cfg.mixer_body = [this](MixerIo io, MixerTimings t) -> Status {
      // Runs on the mixer thread, hence the atomic. The setting is read first because io is moved
      // away two lines on.
      aec_seen = io.aec_enabled;
      if (mixer_throws) throw std::runtime_error("boom");
      return spawn_mixer(std::move(io), t);
    };
    // The engine keeps its own copy of cfg, so later changes to cfg need a new engine. mic_error,
    // sys_error and mixer_throws can still be set, because the callbacks reach them through this.
    engine = std::make_unique<CaptureEngine>(sink, cfg);
  }
  void TearDown() override {
    // Destroyed by hand while the whole fixture exists: members declared after engine, such as
    // aec_seen, would otherwise go first, though the callbacks may still use them.
    engine.reset();
  }
  std::filesystem::path rec(const std::string& id) {
    return dir_ / "com.halvo.phone" / "recordings" / (id + ".wav");
  }

  halvo::testing::TempDir temp_{"recap-engine"};
  std::filesystem::path dir_ = temp_.path();
  EngineConfig cfg;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<CaptureEngine> engine;
  std::string mic_error, sys_error;
  std::optional<StartRequest> last_request;
  std::shared_ptr<std::atomic<bool>> mic_flag, sys_flag;
  std::atomic<bool> aec_seen{false};
  bool mixer_throws = false;
};

// One command, its expected text on failure (empty: success) and the state it must leave.
struct Step {
  std::string command;  // start:<id>, stop, pause, resume, retry:<channel>, status
  std::string error;
  bool recording, paused;
};

TEST_F(CaptureEngineTest, CommandSequences) {
  // The sequences share one engine, so each must leave it idle for the next; "full" therefore
  // stops its recording before it ends.
  const std::vector<std::pair<const char*, std::vector<Step>>> sequences = {
      {"idle",
       {{"status", "", false, false},
        {"stop", "no recording in progress", false, false},
        {"pause", "no recording in progress", false, false},
        {"resume", "no recording in progress", false, false},
        {"retry:mic", "no recording in progress", false, false}}},
      {"full",
       {{"start:m1", "", true, false},
        {"start:m2", "recording already in progress", true, false},
        {"resume", "recording is not paused", true, false},
        {"pause", "", true, true},
        {"pause", "recording is already paused", true, true},
        {"retry:speaker", "unknown channel: speaker", true, true},
        {"retry:mic", "", true, true},
        {"retry:system", "", true, true},
        {"resume", "", true, false},
        {"stop", "", false, false},
        {"stop", "no recording in progress", false, false}}},
      {"bad ids",
       {{"start:a/b", "invalid meeting id: only letters, digits, '-' and '_' are allowed", false,
         false},
        {"start:a.b", "invalid meeting id: only letters, digits, '-' and '_' are allowed", false,
         false},
        {"start:a b", "invalid meeting id: only letters, digits, '-' and '_' are allowed", false,
         false},
        {"start:", "invalid meeting id: only letters, digits, '-' and '_' are allowed", false,
         false},
        {"status", "", false, false}}},
  };
  for (const auto& [name, steps] : sequences) {
    SCOPED_TRACE(name);
    for (const auto& s : steps) {
      SCOPED_TRACE(s.command);
      std::string error;
      // "retry:mic" splits into retry and mic. Without a colon, find gives npos and substr returns
      // the whole command; "start:" gives an empty id.
      auto colon = s.command.find(':');
      auto verb = s.command.substr(0, colon);
      auto arg = colon == std::string::npos ? "" : s.command.substr(colon + 1);
      if (verb == "start") {
        auto r = engine->start({arg, "fr", std::nullopt, std::nullopt, std::nullopt});
        if (!r)
          error = r.error();
        else
          EXPECT_EQ(r.value(), (CaptureState{true, false, arg, 0, rec(arg).string()}));
      } else if (verb == "stop") {
        auto r = engine->stop();
        if (!r)
          error = r.error();
        else
          EXPECT_EQ(r->file_path, rec("m1").string());
      } else if (verb == "pause") {
        auto r = engine->pause();
        if (!r) error = r.error();
      } else if (verb == "resume") {
        auto r = engine->resume();
        if (!r) error = r.error();
      } else if (verb == "retry") {
        auto r = engine->retry(arg);
        if (!r) error = r.error();
      }
      // Also reached by "status", which has no branch of its own. The state is checked after
      // refused commands too, as an error must change nothing.
      EXPECT_EQ(error, s.error);
      auto st = engine->status();
      EXPECT_EQ(st.recording, s.recording);
      EXPECT_EQ(st.paused, s.paused);
      // Idle means the default state in full: no id, path or duration left from the last
      // recording.
      if (!st.recording) {
        EXPECT_EQ(st, CaptureState{});
      }
    }
  }
  // The sources of m1 were the last to be started, since the refused starts never reached the
  // starters; their flags are still held here after the stop.
  EXPECT_TRUE(mic_flag->load()) << "retry mic sets the microphone's flag";
  EXPECT_TRUE(sys_flag->load()) << "retry system sets the system source's flag";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "com.halvo.phone" / "recordings" / "a"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rec("m1").parent_path()), {}), 1)
      << "refused ids create no file";
}

TEST_F(CaptureEngineTest, DurationStandsStillWhilePaused) {
  // Time passes only through step(), so the durations can be compared exactly. The counter is
  // shared by the test and the engine's clock.
  auto now = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  auto step = [now](int ms) { *now += Clock::duration(Millis(ms)).count(); };
  cfg.now = [now] { return Clock::time_point(Clock::duration(now->load())); };
  // The engine from SetUp holds a copy of cfg with the real clock, so it is replaced.
  engine = std::make_unique<CaptureEngine>(sink, cfg);
  ASSERT_TRUE(engine->start({"m", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  step(30);
  auto p = engine->pause();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->duration_ms, 30u);
  step(50);
  EXPECT_EQ(engine->status().duration_ms, 30u);
  EXPECT_TRUE(engine->resume());
  step(20);
  EXPECT_EQ(engine->status().duration_ms, 50u) << "the pause is not counted";
  ASSERT_TRUE(engine->pause());
  // The stop comes at 150 ms, but the clock is read at the pause instant: 30 + 50 + 20 = 100, less
  // the finished pause of 50, leaves 50.
  step(50);
  auto stopped = engine->stop();  // stopping while paused excludes the running pause
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->duration_ms, 50u);
  EXPECT_EQ(stopped->meeting_id, "m");
  EXPECT_FALSE(stopped->recording);
}

TEST_F(CaptureEngineTest, FailedSourcesLeaveAnEmptyWavAndAnIdleEngine) {
  mic_error = "no default input device";
  auto r = engine->start({"m1", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no default input device");
  // start() creates the file before it opens the microphone, so a refused source leaves a readable
  // WAV without samples.
  auto w = testing::read_wav(rec("m1"));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->samples.empty());
  mic_error.clear();
  // This time the microphone starts and the system source refuses, so start() has to stop the
  // first source itself.
  sys_error = "spawn parec: No such file or directory";
  r = engine->start({"m1", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "spawn parec: No such file or directory");
  EXPECT_FALSE(engine->status().recording);
  sys_error.clear();
  // The header-only leftover does not block a new attempt with the same id.
  ASSERT_TRUE(engine->start({"m1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(engine->stop());
}

TEST_F(CaptureEngineTest, HeadsetModeTurnsEchoCancellationOff) {
  // Echo cancellation is asked for outright, yet headset mode overrides it.
  ASSERT_TRUE(engine->start({"h", std::nullopt, " USB Mic ", true, true}));
  ASSERT_TRUE(engine->stop());
  // stop() has joined the mixer thread, so its value is in place by now.
  EXPECT_FALSE(aec_seen);
  // The label arrives with its spaces: the engine passes it on unchanged.
  EXPECT_EQ(last_request->mic_device_label, " USB Mic ");
  ASSERT_TRUE(engine->start({"h2", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(engine->stop());
  EXPECT_TRUE(aec_seen);
}

TEST_F(CaptureEngineTest, AFaultInTheMixerIsReportedAndLeavesTheEngineIdle) {
  mixer_throws = true;
  // The start still succeeds, because the exception is raised on the mixer thread and caught
  // there; it shows as a missing result when stop() looks.
  ASSERT_TRUE(engine->start({"x", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  auto r = engine->stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mixer thread panicked");
  EXPECT_FALSE(engine->status().recording);
}

TEST_F(CaptureEngineTest, UnwritableRecordingsFolder) {
  std::filesystem::create_directories(dir_ / "com.halvo.phone");
  // mkdir reports EEXIST for this file and make_dirs goes on; its closing check finds no directory
  // and returns the text for ENOTDIR.
  std::ofstream(dir_ / "com.halvo.phone" / "recordings") << "a file in the way";
  auto r = engine->start({"m", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkdir recordings: Not a directory");
}

// The engine on its real sources, recording under `data`, streaming to a local server.
EngineConfig real_engine(const std::filesystem::path& data, int port) {
  // The starters and the mixer body stay unset, so the engine's constructor puts in the real ones.
  EngineConfig cfg;
  cfg.env = [data](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "XDG_DATA_HOME") return data.string();
    return std::nullopt;
  };
  cfg.backend_port = [port] { return static_cast<std::uint16_t>(port); };
  cfg.backend_token = [] { return std::string("launch-token"); };
  return cfg;
}

// The whole engine on real parts: a PulseAudio daemon of our own, the system tone played into the
// default sink, the microphone tone read through ALSA's pulse plugin, both streams to a test
// WebSocket server.
TEST(CaptureEndToEnd, RecordsBothTonesAndStreamsBothSources) {
  testing::PulseDaemon pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  ::setenv("PULSE_SOURCE", (std::string(testing::kMicSink) + ".monitor").c_str(), 1);
  // The two tones differ, 440 Hz for the system and 1500 Hz for the microphone, so the file can
  // show which source reached it. The microphone's goes into a sink of its own, whose monitor the
  // variable above names.
  auto sys_raw = pulse.dir() / "sys.raw", mic_raw = pulse.dir() / "mic.raw";
  testing::write_raw(sys_raw, testing::tone(440, 60, 0.25));
  testing::write_raw(mic_raw, testing::tone(1500, 60, 0.25));
  ASSERT_GT(pulse.play(testing::kSysSink, sys_raw), 0);
  ASSERT_GT(pulse.play(testing::kMicSink, mic_raw), 0);
  testing::WsTestServer server;
  ASSERT_TRUE(server.ok());

  auto data = pulse.dir() / "data";
  EngineConfig cfg = real_engine(data, server.port());
  // The recording's clock is the real one, plus a jump the test makes while paused.
  auto jumped = std::make_shared<std::atomic<Clock::rep>>(0);
  cfg.now = [jumped] { return Clock::now() + Clock::duration(jumped->load()); };
  auto sink = std::make_shared<RecordingSink>();
  CaptureEngine engine(sink, cfg);
  // Headset mode: the canceller is off, the noise suppressor still runs on the microphone.
  const auto t0 = Clock::now();
  // The id, the language and the token from real_engine() come back in the request paths checked
  // at the end.
  auto started = engine.start({"e2e-1", "fr", "pulse", std::nullopt, true});
  ASSERT_TRUE(started) << started.error();
  // The sources capture from early in the start, the recording's clock begins at its end: on a
  // busy machine the file can hold up to this much audio more than the duration counts.
  const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Audio reaches the file once both sources deliver; the recording's clock starts before.
  ASSERT_TRUE(server.wait_for([](auto& l) {
    for (auto& s : l)
      if (s.find("\"binary\"") != std::string::npos) return true;
    return false;
  }));
  const double warmup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ASSERT_TRUE(server.wait_for([](auto& l) {
    int mic = 0, sys = 0;
    for (auto& s : l) {
      mic += s.find("\"binary\"") != std::string::npos;
      sys += s.find("\"text\"") != std::string::npos;
    }
    return mic > 50;
  }));
  // About 1.5 s more of 10 ms frames, counted as the server receives them.
  auto frames_beyond = [&](std::size_t more) {
    // The target is fixed when the call is made, so only frames that arrive after it count.
    const std::size_t target = server.count("\"binary\"") + more;
    return server.wait_for([&](auto& l) {
      std::size_t n = 0;
      for (auto& s : l) n += s.find("\"binary\"") != std::string::npos;
      return n >= target;
    });
  };
  ASSERT_TRUE(frames_beyond(150));
  ASSERT_TRUE(engine.pause());
  // Ten minutes pass on the recording's clock: far more than the file's tolerance below, so a
  // pause counted in the duration cannot go unnoticed.
  *jumped += Clock::duration(std::chrono::minutes(10)).count();
  ASSERT_TRUE(engine.resume());
  ASSERT_TRUE(frames_beyond(150));
  auto stopped = engine.stop();
  ::unsetenv("PULSE_SOURCE");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->file_path, started->file_path);
  EXPECT_EQ(stopped->file_path, (data / "com.halvo.phone" / "recordings" / "e2e-1.wav").string());

  auto w = testing::read_wav(stopped->file_path.value());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->format, 1);
  EXPECT_EQ(w->channels, 1);
  EXPECT_EQ(w->rate, 48000u);
  EXPECT_EQ(w->bits, 16);
  EXPECT_EQ(w->data_size, w->samples.size() * 2);
  // The file covers the recorded time (pause excluded) within the pipeline's latency.
  const double file_ms = w->samples.size() / 48.0;
  std::printf("duration_ms=%llu file_ms=%.0f start_ms=%.0f warmup_ms=%.0f\n",
              static_cast<unsigned long long>(stopped->duration_ms), file_ms, start_ms, warmup_ms);
  // Audio still in the device and pipe buffers at the stop (and the pause) is written too, and
  // so is what the sources captured while the start was still running.
  EXPECT_LE(file_ms, static_cast<double>(stopped->duration_ms) + start_ms + 300.0);
  // For a duration of 4000 ms, a start of 200 and a warm-up of 500, the file has to lie between
  // 4000 - 500 - 300 = 3200 and 4000 + 200 + 300 = 4500 ms.
  EXPECT_GE(file_ms, static_cast<double>(stopped->duration_ms) - warmup_ms - 300.0);
  // The slice below needs a full second; with fewer samples its start would lie before the buffer.
  ASSERT_GT(w->samples.size(), 48000u);
  std::span<const std::int16_t> tail(w->samples.data() + w->samples.size() - 48000, 48000);
  // No tone was played at 3100 Hz, so it serves as the reference level: the two tones are judged
  // by ratio and not by absolute strength.
  const double sys_tone = testing::goertzel(tail, 440), mic_tone = testing::goertzel(tail, 1500),
               other = testing::goertzel(tail, 3100);
  std::printf("goertzel 440=%.3g 1500=%.3g 3100=%.3g\n", sys_tone, mic_tone, other);
  EXPECT_GT(sys_tone, 100 * other);
  EXPECT_GT(mic_tone, 10 * other);

  bool mic_path = false, sys_path = false;
  for (auto& l : server.lines()) {
    // Request lines carry the path each stream connected with; the two sources use separate
    // connections.
    if (l.find("\"request\"") == std::string::npos) continue;
    mic_path |=
        l.find("/ws/recap/mic?recap_id=e2e-1&language=fr&token=launch-token") != std::string::npos;
    sys_path |= l.find("/ws/recap/system?recap_id=e2e-1&language=fr&token=launch-token") !=
                std::string::npos;
  }
  EXPECT_TRUE(mic_path);
  EXPECT_TRUE(sys_path);
  auto caps = sink->capture();
  EXPECT_NE(std::find(caps.begin(), caps.end(), CaptureHealth{"mic", "ok", std::nullopt, false}),
            caps.end());
  EXPECT_NE(std::find(caps.begin(), caps.end(), CaptureHealth{"system", "ok", std::nullopt, false}),
            caps.end());
}

// A sound server started after the program is found by the next recording, the microphone on
// ALSA's default device included: the first attempt names the missing server.
TEST(CaptureEndToEnd, ASoundServerStartedLaterServesTheNextRecording) {
  testing::PulseDaemon pulse(false);
  ::setenv("PULSE_SOURCE", (std::string(testing::kMicSink) + ".monitor").c_str(), 1);
  testing::WsTestServer server;
  ASSERT_TRUE(server.ok());
  EngineConfig cfg = real_engine(pulse.dir() / "data", server.port());
  auto sink = std::make_shared<RecordingSink>();
  // One engine makes both attempts, so the refused start has to leave it fit for the second.
  CaptureEngine engine(sink, cfg);

  auto refused = engine.start({"late-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("no sound server is running"), std::string::npos)
      << refused.error();
  EXPECT_FALSE(engine.status().recording);

  ASSERT_TRUE(pulse.start()) << pulse.error();
  auto raw = pulse.dir() / "mic.raw";
  testing::write_raw(raw, testing::tone(1500, 30, 0.25));
  ASSERT_GT(pulse.play(testing::kMicSink, raw), 0);
  auto started = engine.start({"late-2", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(server.wait_for([](auto& l) {
    std::size_t n = 0;
    for (auto& s : l) n += s.find("\"binary\"") != std::string::npos;
    return n >= 100;
  }));
  auto stopped = engine.stop();
  ::unsetenv("PULSE_SOURCE");
  ASSERT_TRUE(stopped) << stopped.error();
  auto w = testing::read_wav(stopped->file_path.value());
  ASSERT_TRUE(w);
  // 24000 samples are half a second at 48000 Hz.
  EXPECT_GT(w->samples.size(), 24000u);
}

}  // namespace
}  // namespace halvo::recap
