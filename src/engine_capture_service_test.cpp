// The six capture commands through the command dispatcher, with the real capture engine on a
// PulseAudio daemon of the test's own and both streams going to a test WebSocket server.
#include "engine_capture_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands.h"
#include "recap/testing/audio.h"
#include "recap/testing/pulse_daemon.h"
#include "recap/testing/ws_server.h"
#include "shell_state.h"
#include "supervisor/supervision.h"
#include "test_support.h"

namespace halvo::shell {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace rt = recap::testing;

// The fake application with events that may arrive from the capture threads.
struct EventApp : testing::FakeApp {
  // Runs on capture threads while the test thread waits or copies, hence the lock. The stored line
  // is the event name, one space and the compact JSON payload; wait_for_event compares that exact
  // text, key order included.
  fw::Status emit(std::string_view event, const json::value& payload) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(event) + " " + json::serialize(payload));
    cv.notify_all();
    return fw::ok_status();
  }
  // Searches the whole history, so an event that arrived before the call counts too, and several
  // waits may be made in any order.
  bool wait_for_event(const std::string& line) {
    std::unique_lock lock(mu);
    // A safety net only; the events come within a second of the start.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(events.begin(), events.end(), line) != events.end();
    });
  }
  // Returns a copy, so the caller can iterate without the lock while further events arrive.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::condition_variable cv;
};

struct Answer {
  bool ok = false;
  std::string text;  // the JSON answer, or the error text
};

// Sends one command through the dispatcher as the window "main" would. The answer starts as a
// failure reading "no answer", so a command that never responds shows up as such. The responder
// writes into a local by reference, so it has to be called before this function returns. The
// arguments must form a JSON object.
Answer call(fw::AppHandle& app, const std::string& command, const std::string& args = "{}") {
  Answer out{false, "no answer"};
  fw::CommandCall c{command, json::parse(args).as_object(), "main"};
  fw::Responder r([&](fw::Result<json::value> a) {
    out.ok = static_cast<bool>(a);
    out.text = a ? json::serialize(*a) : a.error();
  });
  EXPECT_TRUE(dispatch_command(app, c, r)) << command;
  return out;
}

class CaptureCommands : public ::testing::Test {
 protected:
  // Prepares everything a start depends on: the audio daemon with sound playing into both sinks,
  // the environment variables, the backend port and last the service. A failed assertion here
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(pulse.running()) << pulse.error();
    ASSERT_TRUE(server.ok());
    // The microphone reads the second null sink's monitor through ALSA's pulse plugin.
    ::setenv("PULSE_SOURCE", (std::string(rt::kMicSink) + ".monitor").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    mic_raw = pulse.dir() / "mic.raw";
    sys_raw = pulse.dir() / "sys.raw";
    rt::write_raw(mic_raw, rt::tone(1500, 30, 0.25));
    rt::write_raw(sys_raw, rt::tone(440, 30, 0.25));
    ASSERT_GT(pulse.play(rt::kMicSink, mic_raw), 0);
    ASSERT_GT(pulse.play(rt::kSysSink, sys_raw), 0);
    // The service is built with an empty config and so takes its port from the supervisor; storing
    // the test server's port there sends both streams to that server. It has to be in place before
    // the first start.
    BACKEND_PORT.store(static_cast<uint16_t>(server.port()));
    set_capture_service(make_engine_capture_service());
  }
  // Stops the recording while the daemon, the server and the app still exist: the service's sink
  // keeps a plain pointer to the app, and the fixture's members are destroyed only after this
  // method. The result of the stop is ignored, since a test may already have stopped the recording
  // itself.
  void TearDown() override {
    (void)capture_service()->stop();
    set_capture_service(std::make_unique<UnavailableCaptureService>());
    ::unsetenv("PULSE_SOURCE");
    ::unsetenv("XDG_DATA_HOME");
  }
  // Where the engine puts a recording under XDG_DATA_HOME: the id "m1" gives
  // com.halvo.phone/recordings/m1.wav inside the temporary directory.
  fs::path wav(const std::string& id) const {
    return data.path() / "com.halvo.phone" / "recordings" / (id + ".wav");
  }

  rt::PulseDaemon pulse;
  rt::WsTestServer server;
  testing::TempDir data;
  fs::path mic_raw, sys_raw;
  EventApp app;
};

// Builds the expected text with the same to_json the shell uses, so key order and number format
// match and plain string comparison works.
std::string state_json(bool recording, bool paused, const std::string& id, uint64_t duration,
                       const fs::path& file) {
  CaptureState s{recording, paused, id, duration, file.string()};
  return json::serialize(to_json(s));
}

// The answer with its duration replaced by 0, for the answers taken while the clock runs.
std::string without_duration(const Answer& a) {
  // Error texts are not JSON and must not be parsed; the "null" that a retry answers has no
  // duration to replace.
  if (!a.ok || a.text == "null") return a.text;
  json::value v = json::parse(a.text);
  // Assigning to a key that is already there keeps its position, so the text still lines up with
  // that of state_json.
  v.as_object()["duration_ms"] = 0;
  return json::serialize(v);
}

// Walks one engine through a whole session: idle, recording, paused, resumed, stopped. Afterwards
// it checks the file on disk and the connections the server saw.
TEST_F(CaptureCommands, TheCommandTableOnTheRealEngine) {
  const std::string idle = json::serialize(to_json(CaptureState{}));
  const std::string bad_id = "invalid meeting id: only letters, digits, '-' and '_' are allowed";
  const auto m1 = wav("m1");
  struct Step {
    std::string command, args;
    bool ok;
    std::string want;  // the answer with duration_ms 0, or the error text
  };
  // The order matters, as each row relies on the state left by the rows before it. The id "a/b"
  // sent during a recording gets "recording already in progress", which shows that the running
  // recording is tested before the id. The stop still answers with the meeting and its file, while
  // the status after it is idle again.
  const std::vector<Step> steps = {
      {"capture_status", "{}", true, idle},
      {"stop_meeting_capture", "{}", false, "no recording in progress"},
      {"pause_meeting_capture", "{}", false, "no recording in progress"},
      {"resume_meeting_capture", "{}", false, "no recording in progress"},
      {"retry_recap_capture", R"({"channel":"mic"})", false, "no recording in progress"},
      {"start_meeting_capture", R"({"meetingId":"../m1"})", false, bad_id},
      {"start_meeting_capture", R"({"meetingId":"m 1"})", false, bad_id},
      {"start_meeting_capture", R"({"meetingId":""})", false, bad_id},
      {"capture_status", "{}", true, idle},
      {"start_meeting_capture",
       R"({"meetingId":"m1","language":"de","micDeviceLabel":"pulse","aecEnabled":null,"headsetMode":null})",
       true, state_json(true, false, "m1", 0, m1)},
      {"start_meeting_capture", R"({"meetingId":"m2"})", false, "recording already in progress"},
      {"start_meeting_capture", R"({"meetingId":"a/b"})", false, "recording already in progress"},
      {"capture_status", "{}", true, state_json(true, false, "m1", 0, m1)},
      {"resume_meeting_capture", "{}", false, "recording is not paused"},
      {"pause_meeting_capture", "{}", true, state_json(true, true, "m1", 0, m1)},
      {"pause_meeting_capture", "{}", false, "recording is already paused"},
      {"capture_status", "{}", true, state_json(true, true, "m1", 0, m1)},
      {"retry_recap_capture", R"({"channel":"speaker"})", false, "unknown channel: speaker"},
      {"retry_recap_capture", R"({"channel":"Mic"})", false, "unknown channel: Mic"},
      {"retry_recap_capture", R"({"channel":"mic"})", true, "null"},
      {"retry_recap_capture", R"({"channel":"system"})", true, "null"},
      {"resume_meeting_capture", "{}", true, state_json(true, false, "m1", 0, m1)},
      {"resume_meeting_capture", "{}", false, "recording is not paused"},
      {"stop_meeting_capture", "{}", true, state_json(false, false, "m1", 0, m1)},
      {"stop_meeting_capture", "{}", false, "no recording in progress"},
      {"capture_status", "{}", true, idle},
  };
  // Duration reported by the last successful pause. The status step that follows while paused must
  // report the same number.
  uint64_t at_pause = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command + " " + s.args);
    Answer a = call(app, s.command, s.args);
    EXPECT_EQ(a.ok, s.ok) << a.text;
    EXPECT_EQ(without_duration(a), s.want);
    // Only answers that carry a capture state go on to the duration checks; refusals and the null
    // of a retry end here.
    if (!a.ok || a.text == "null") continue;
    const uint64_t d = json::parse(a.text).at("duration_ms").to_number<uint64_t>();
    if (s.command == "pause_meeting_capture") at_pause = d;
    // While paused the clock stands still.
    if (json::parse(a.text).at("paused").as_bool()) {
      EXPECT_EQ(d, at_pause);
    }
    if (s.command == "start_meeting_capture") {
      // Let both sources deliver before the clock is paused.
      ASSERT_TRUE(server.wait_for([](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                 return l.find("\"binary\"") != std::string::npos;
               }) >= 50;
      }));
    }
  }

  // Refused ids created nothing; the recording is a 48 kHz mono 16-bit file with samples.
  std::vector<fs::path> files;
  // The listing must hold exactly one file, so a recording left behind by "m2" or by a refused id
  // would fail the comparison.
  for (const auto& e : fs::directory_iterator(m1.parent_path())) files.push_back(e.path());
  EXPECT_EQ(files, std::vector<fs::path>{m1});
  // The id "../m1" would have resolved to this path, one level above the recordings directory.
  EXPECT_FALSE(fs::exists(data.path() / "com.halvo.phone" / "m1.wav"));
  auto w = rt::read_wav(m1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rate, 48000u);
  EXPECT_EQ(w->channels, 1);
  EXPECT_EQ(w->bits, 16);
  EXPECT_GT(w->samples.size(), 0u);

  // Both streams went to the backend port with the meeting, the language and the launch token.
  const std::string query = "?recap_id=m1&language=de&token=" + ensure_backend_token();
  EXPECT_TRUE(server.wait_for([&](const std::vector<std::string>& lines) {
    // Each comparison adds 0 or 1, and one line can match only one of the two paths. More than two
    // matches are accepted, so a stream that connects again does not fail the test.
    int found = 0;
    for (const auto& l : lines) {
      found += l.find("/ws/recap/mic" + query) != std::string::npos;
      found += l.find("/ws/recap/system" + query) != std::string::npos;
    }
    return found >= 2;
  }));
}

// Starts a recording without a language and expects the health reports of the real engine to come
// out of the application handle as complete event lines.
TEST_F(CaptureCommands, HealthEventsReachTheWindows) {
  Answer a = call(app, "start_meeting_capture", R"({"meetingId":"h1","micDeviceLabel":"pulse"})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(app.wait_for_event(
      R"(recap-capture-health {"channel":"mic","state":"ok","detail":null,"recoverable":false})"));
  EXPECT_TRUE(app.wait_for_event(
      R"(recap-stream-health {"channel":"mic","state":"ok","attempt":0,"detail":null})"));
  EXPECT_TRUE(app.wait_for_event(
      R"(recap-stream-health {"channel":"system","state":"ok","attempt":0,"detail":null})"));
  ASSERT_TRUE(call(app, "stop_meeting_capture").ok);
  for (const auto& e : app.snapshot()) {
    // rfind with position 0 tests only the start of the string. The prefix includes the space and
    // the opening brace, so a longer event name or a payload that is not an object fails.
    EXPECT_TRUE(e.rfind("recap-capture-health {", 0) == 0 ||
                e.rfind("recap-stream-health {", 0) == 0)
        << e;
  }
}

}  // namespace
}  // namespace halvo::shell
