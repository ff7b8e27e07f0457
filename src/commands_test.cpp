/*
 * Drives the command dispatcher through a fake application and checks the answers and error texts,
 * then checks the functions that build the page's connection policy. Most command tests go through
 * one helper that parses the arguments, dispatches the call and records what happened, and through
 * two helpers that unwrap this record into a value or an error text. The backend port, the data
 * directory and the capture and shortcut services are set outside the fake application, so a test
 * that depends on one sets it first. Some policy expectations differ between release and debug
 * builds and are chosen by NDEBUG.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <set>

#include "capture_service.h"
#include "desktop_app.h"
#include "desktop_integrations.h"
#include "framework/args.h"
#include "shell_state.h"
#include "test_support.h"

namespace halvo::shell {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::write_file;

// What one dispatched call did. The two flags are separate because a known command may be handled
// without an answer, as `restart_app` is, while an unknown name leaves both false. The answer
// starts as an error, so a call that never responded cannot pass for a success.
struct Outcome {
  bool handled = false;
  bool answered = false;
  fw::Result<json::value> answer = fw::make_error("no answer");
};

// The responder holds a reference to the local `out`, so a command tested through this helper has
// to answer before `dispatch_command` returns. `args` must be the text of a JSON object. Each call
// comes from the window label `main`.
Outcome call(FakeApp& app, const std::string& command, std::string_view args = "{}") {
  Outcome out;
  fw::CommandCall c{command, json::parse(args).as_object(), "main"};
  fw::Responder r([&](fw::Result<json::value> a) {
    out.answered = true;
    out.answer = std::move(a);
  });
  out.handled = dispatch_command(app, c, r);
  return out;
}

// Unwraps a success. EXPECT does not stop the test, so after an error the helper still has to
// return something and gives null. A caller that expects null would then match, and the failure
// shows only through the checks in here.
json::value ok(const Outcome& o) {
  EXPECT_TRUE(o.handled && o.answered);
  EXPECT_TRUE(o.answer) << (o.answer ? "" : o.answer.error());
  return o.answer ? *o.answer : json::value();
}

// The counterpart of `ok`: a success is recorded as a failure here and gives an empty text,
// because `error()` may be read only when there is no value.
std::string err(const Outcome& o) {
  EXPECT_TRUE(o.handled && o.answered);
  EXPECT_FALSE(o.answer);
  return o.answer ? "" : o.answer.error();
}

TEST(Commands, TheTableHas35DistinctNames) {
  auto names = command_names();
  EXPECT_EQ(names.size(), 35u);
  // The set drops repeats, so a size of 35 here as well proves that no name occurs twice. Adding a
  // command means raising both numbers.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 35u);
}

TEST(Commands, SimpleAnswers) {
  FakeApp app;
  // The URL expected below carries this port, so it has to be stored before the call.
  BACKEND_PORT.store(18741);
  // The platform answer and the refused screen capture below tie these expectations to a Linux
  // build.
  EXPECT_EQ(ok(call(app, "get_platform")), json::value("linux"));
  EXPECT_EQ(ok(call(app, "get_backend_url")), json::value("http://127.0.0.1:18741"));
  EXPECT_EQ(ok(call(app, "get_app_version")), json::value("2.1.5"));
  // Asked twice because the token must stay the same between calls. The test has no fixed value to
  // compare with, so beyond that it checks only the length.
  json::value t1 = ok(call(app, "get_backend_token"));
  EXPECT_EQ(t1, ok(call(app, "get_backend_token")));
  EXPECT_EQ(t1.as_string().size(), 64u);
  EXPECT_EQ(err(call(app, "capture_screen")), "screen capture is only supported on macOS");
  // A command without a result still answers, with JSON null; `ok` would fail if the responder
  // stayed silent.
  EXPECT_EQ(ok(call(app, "clear_webview_storage")), json::value(nullptr));
  EXPECT_EQ(ok(call(app, "set_suppress_blur_hide", R"({"value":true})")), json::value(nullptr));
}

TEST(Commands, InterfaceMarksGoToTheLogWithTheTimeSinceStart) {
  EXPECT_EQ(*interface_mark_line("first-paint", "main", 812),
            "[HalvoPhone] interface mark first-paint (window main) after 812 ms");
  // One sample for each refusal: empty, 241 characters long, a line break that would split the log
  // line, and an é whose UTF-8 bytes lie outside ASCII.
  for (std::string bad : {std::string(), std::string(241, 'a'), std::string("a\nb"),
                          std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(interface_mark_line(bad, "main", 1)) << bad;
  }
  // A running clock has no exact value to expect, so the test only bounds it: not negative, and
  // under one day (86,400,000 ms).
  long long ms = ms_since_process_start();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 24LL * 3600 * 1000);
  FakeApp app;
  // `ago_ms` is optional: this call leaves it out and is still accepted.
  EXPECT_EQ(ok(call(app, "report_interface_mark", R"({"name":"first-paint","at_ms":5})")),
            json::value(nullptr));
  EXPECT_EQ(ok(call(app, "report_interface_mark", R"({"name":"first-paint","ago_ms":120})")),
            json::value(nullptr));
  EXPECT_EQ(err(call(app, "report_interface_mark", R"({"name":"bad\u0007"})")),
            "report_interface_mark: invalid name");
  // `ago_ms` is refused when it is negative, when it is too large (60001) and when it is a text,
  // even one that spells a number. The three cases share one error text.
  for (const char* bad : {R"({"name":"a","ago_ms":-1})", R"({"name":"a","ago_ms":60001})",
                          R"({"name":"a","ago_ms":"5"})"}) {
    EXPECT_EQ(err(call(app, "report_interface_mark", bad)), "report_interface_mark: invalid ago_ms")
        << bad;
  }
}

TEST(PagePolicy, TakesTheBackendPortAndOnlyLoopbackExtraOrigins) {
  const std::string built = "connect-src 'self' http://127.0.0.1:18741 ws://127.0.0.1:18741";
  // Replaces the environment lookup: it knows a single key and reports all others as unset, so the
  // lookup never reads the real variables of the machine.
  auto env = [](std::string extra) {
    return [extra](std::string_view key) -> std::optional<std::string> {
      if (key == kExtraConnectEnv) return extra;
      return std::nullopt;
    };
  };
  EXPECT_EQ(page_policy(built, 18741, env("")), built);
  std::string p = page_policy(built, 20001, env("http://127.0.0.1:7 https://evil.example ws://localhost:8"));
#ifdef NDEBUG
  // A release build ignores the extra origins altogether, even the two loopback ones that a debug
  // build appends.
  EXPECT_EQ(p, "connect-src 'self' http://127.0.0.1:20001 ws://127.0.0.1:20001");
#else
  EXPECT_EQ(p, "connect-src 'self' http://127.0.0.1:20001 ws://127.0.0.1:20001 "
               "http://127.0.0.1:7 ws://localhost:8");
#endif
  for (const char* ok_origin : {"http://127.0.0.1:5173", "ws://localhost:1"}) {
    EXPECT_TRUE(is_loopback_origin(ok_origin)) << ok_origin;
  }
  for (const char* bad : {"http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:80/x",
                          "https://127.0.0.1:5173", "http://127.0.0.1.evil:1", "*"}) {
    EXPECT_FALSE(is_loopback_origin(bad)) << bad;
  }
}

TEST(PagePolicy, ACloudAddressGivesItsPageAndSocketOrigins) {
  using Pair = std::array<std::string, 2>;
  const std::vector<std::pair<std::string, std::optional<Pair>>> cases = {
      {"https://db.other.example", Pair{"https://db.other.example", "wss://db.other.example"}},
      {"HTTPS://DB.Other.example/rest/v1?x=1",
       Pair{"https://db.other.example", "wss://db.other.example"}},
      {"http://127.0.0.2:40123/api/v1", Pair{"http://127.0.0.2:40123", "ws://127.0.0.2:40123"}},
      {"https://[::1]:8443/", Pair{"https://[::1]:8443", "wss://[::1]:8443"}},
      {"ftp://db.other.example", std::nullopt},
      {"wss://db.other.example", std::nullopt},
      {"https://", std::nullopt},
      {"https://db.example; script-src *", std::nullopt},
      {"https://user@db.example", std::nullopt},
      {"https://*.example", std::nullopt},
      {"https://db.example:", std::nullopt},
      {"https://db.example:1234567", std::nullopt},
      {"https://db.example:80a", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://-db.example", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  // The rows without a result matter because origins become part of a policy text: `; script-src
  // *` would open a second directive there, and `*.example` would admit many hosts.
  for (const auto& [url, want] : cases) EXPECT_EQ(page_origins_of(url), want) << url;
}

TEST(PagePolicy, TheCloudOriginsFollowTheSettingsTheBackendReads) {
  TempDir tmp;
  const fs::path R = tmp.path() / "resources", A = tmp.path() / "data";
  // Lays out R like an installed program, with a bundled backend and an env template. The last
  // check of this test passes a directory that has neither.
  write_file(R / "backend-bundle" / "main" / "main", "");
  write_file(R / ".env.electron", "HALVO_CLIENT_ID=halvo-phone-desktop\n");
  // The transparent comparator `std::less<>` lets `find` take the string_view key directly; with
  // the default one the lookup below would not compile.
  std::map<std::string, std::string, std::less<>> vars;
  // Holds `vars` by reference, so each change to the map below is seen by the next call.
  auto env = [&vars](std::string_view key) -> std::optional<std::string> {
    auto it = vars.find(key);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // A first launch of the packaged program: the template names no cloud, the built-in one holds.
  EXPECT_EQ(cloud_page_origins(R, A, env), "");
  // The user's env file names another cloud; the environment wins over it, key by key.
  write_file(A / ".env",
             "HALVO_SUPABASE_URL=http://127.0.0.2:4000\nHALVO_BACKEND_URL=http://127.0.0.2:4000/api/v1\n");
  // Both settings lead to the same origin once the path is cut off, and it appears only once in
  // the result.
  EXPECT_EQ(cloud_page_origins(R, A, env), "http://127.0.0.2:4000 ws://127.0.0.2:4000");
  vars["HALVO_BACKEND_URL"] = "https://gw.other.example/api/v1";
  EXPECT_EQ(cloud_page_origins(R, A, env),
            "http://127.0.0.2:4000 ws://127.0.0.2:4000 https://gw.other.example wss://gw.other.example");
  // The release host is read over https only: no socket origin for it.
  vars["HALVO_RELEASES_URL"] = "https://files.other.example/";
  EXPECT_EQ(cloud_page_origins(R, A, env),
            "http://127.0.0.2:4000 ws://127.0.0.2:4000 https://gw.other.example wss://gw.other.example "
            "https://files.other.example");
  vars.erase("HALVO_RELEASES_URL");
  // An address that is no plain http(s) one gives nothing.
  vars["HALVO_SUPABASE_URL"] = "https://db.example 'unsafe-eval'";
  // The refused address does not fall back to the valid one that the user's env file still holds
  // for this key: the environment value wins first and is then dropped, so only the backend's
  // origins remain.
  EXPECT_EQ(cloud_page_origins(R, A, env), "https://gw.other.example wss://gw.other.example");
  // The development road reads the env file it is given, not the user's synchronised one.
  vars.clear();
  write_file(tmp.path() / "dev.env", "HALVO_SUPABASE_URL=https://db.dev.example\n");
  vars["HALVO_PHONE_ENV_FILE"] = (tmp.path() / "dev.env").string();
  EXPECT_EQ(cloud_page_origins(tmp.path() / "none", A, env),
            "https://db.dev.example wss://db.dev.example");
}

TEST(PagePolicy, TheShippedProgramLoadsNothingFromTheDevelopmentServer) {
  EXPECT_EQ(without_dev_server("default-src 'self' http://localhost:5173; script-src 'self' "
                               "http://localhost:5173 halvo:; connect-src ws://localhost:5173 "
                               "http://localhost:51730; img-src data:"),
            "default-src 'self'; script-src 'self' halvo:; connect-src http://localhost:51730; "
            "img-src data:");
  // The release build removes the development server from this text; the debug build hands it back
  // unchanged.
  const std::string built = "script-src 'self' http://localhost:5173; connect-src 'self'";
#ifdef NDEBUG
  EXPECT_EQ(page_policy(built, 18741, [](std::string_view) { return std::nullopt; }),
            "script-src 'self'; connect-src 'self'");
#else
  EXPECT_EQ(page_policy(built, 18741, [](std::string_view) { return std::nullopt; }), built);
#endif
  // The fourth argument is appended to `connect-src` in both kinds of build. The test searches for
  // that part only, because the `script-src` part before it differs between them.
  EXPECT_NE(page_policy(built, 18741, [](std::string_view) { return std::nullopt; },
                        "https://db.x.example wss://db.x.example")
                .find("connect-src 'self' https://db.x.example wss://db.x.example"),
            std::string::npos);
}

TEST(Commands, UnknownNamesAreNotHandled) {
  FakeApp app;
  // Names have to match exactly: a capital letter, a trailing space, an empty name and a prefix
  // each miss. The false return is the only sign of this, as the responder is left unused.
  for (const char* name : {"Get_platform", "get_platform ", "", "plugin:get_platform"}) {
    Outcome o = call(app, name);
    EXPECT_FALSE(o.handled) << name;
    EXPECT_FALSE(o.answered) << name;
  }
}

TEST(Commands, ArgumentErrorsNameCommandAndKeyAndRunNothing) {
  FakeApp app;
  // One bad call and the key its error has to name.
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  // Values are not converted: a width given as `"1"` is refused, and so are sizes of -1 and 1.5. A
  // mistake inside the payload object, such as a numeric `recap_id`, must still be reported with
  // the outer key `payload`.
  for (Case c : {
           Case{"open_path", "{}", "path"},
           Case{"open_path", R"({"path":7})", "path"},
           Case{"generate_file_thumbnail", R"({"path":"/x.png","size":-1})", "size"},
           Case{"generate_file_thumbnail", R"({"path":"/x.png","size":1.5})", "size"},
           Case{"generate_file_thumbnail", R"({"size":1})", "path"},
           Case{"set_suppress_blur_hide", "{}", "value"},
           Case{"set_suppress_blur_hide", R"({"value":"yes"})", "value"},
           Case{"resize_chat_cards", R"({"width":"1","height":2})", "width"},
           Case{"resize_chat_cards", R"({"width":1})", "height"},
           Case{"show_main_window", R"({"conversationId":5})", "conversationId"},
           Case{"show_meeting_card", "{}", "payload"},
           Case{"show_meeting_card", R"({"payload":{"title":"t"}})", "payload"},
           Case{"show_meeting_card", R"({"payload":{"recap_id":3}})", "payload"},
           Case{"start_meeting_capture", "{}", "meetingId"},
           Case{"start_meeting_capture", R"({"meetingId":"m","aecEnabled":"no"})", "aecEnabled"},
           Case{"retry_recap_capture", "{}", "channel"},
           Case{"set_global_shortcut", "{}", "accelerator"},
       }) {
    std::string e = err(call(app, c.command, c.args));
    EXPECT_NE(e.find(c.command), std::string::npos) << c.command << " " << e;
    EXPECT_NE(e.find(c.key), std::string::npos) << c.command << " " << e;
  }
  // All rows share one fake application, so an empty event list at the end shows that none of the
  // refused calls emitted anything.
  EXPECT_TRUE(app.events.empty());
  // The loop only searches for parts of the text; this compares one complete message.
  EXPECT_EQ(err(call(app, "open_path", "{}")), fw::missing_key_error("open_path", "path"));
}

TEST(Commands, ExtraKeysAreIgnored) {
  FakeApp app;
  // The error is about the missing file and not about `other`, which shows that the arguments were
  // accepted and the command itself ran.
  EXPECT_EQ(err(call(app, "open_path", R"({"path":"/no/such/thing","other":1})")),
            "open_path: path does not exist: /no/such/thing");
  EXPECT_EQ(err(call(app, "generate_file_thumbnail", R"({"path":"/x.png","size":64})")),
            "thumbnails only supported on macOS");
}

TEST(Commands, RestartAppNeverAnswers) {
  FakeApp app;
  Outcome o = call(app, "restart_app");
  // Silence is the expected outcome here, so `ok` and `err` cannot be used: both demand an answer.
  EXPECT_TRUE(o.handled);
  EXPECT_FALSE(o.answered);
  EXPECT_EQ(app.restarts, 1);
}

// A capture service that keeps the arguments of each start, so tests can see what the dispatcher
// passed on, and answers with a state derived from them: meeting `m1` gives the file `/r/m1.wav`.
// `stop` and `retry` fail with known texts, which lets a test check that errors arrive unchanged.
class RecordingCapture : public CaptureService {
 public:
  fw::Result<CaptureState> start(fw::AppHandle&, const CaptureStart& a) override {
    starts.push_back(a);
    CaptureState s;
    s.recording = true;
    s.meeting_id = a.meeting_id;
    s.file_path = "/r/" + a.meeting_id + ".wav";
    return s;
  }
  fw::Result<CaptureState> stop() override { return fw::make_error("no recording in progress"); }
  fw::Result<CaptureState> pause() override { return CaptureState{}; }
  fw::Result<CaptureState> resume() override { return CaptureState{}; }
  fw::Status retry(const std::string& c) override {
    return fw::make_error("unknown channel: " + c);
  }
  CaptureState status() override { return {}; }
  std::vector<CaptureStart> starts;
};

TEST(Commands, CaptureArgumentsReachTheEngineAbsentAndNullAlike) {
  FakeApp app;
  auto engine = std::make_unique<RecordingCapture>();
  // Taken before ownership moves to the service slot. It is used only until the last line of the
  // test, which replaces the engine.
  RecordingCapture* rec = engine.get();
  set_capture_service(std::move(engine));
  json::value state = ok(call(app, "start_meeting_capture", R"({"meetingId":"m1"})"));
  // Comparing the serialised text also fixes the order of the keys and the values of fields the
  // engine did not set, such as `paused` and `duration_ms`.
  EXPECT_EQ(
      json::serialize(state),
      R"({"recording":true,"paused":false,"meeting_id":"m1","duration_ms":0,"file_path":"/r/m1.wav"})");
  // An explicit null must reach the engine just like a missing key; the loop below holds this
  // start and the first one to the same expectations.
  ok(call(
      app, "start_meeting_capture",
      R"({"meetingId":"m1","language":null,"micDeviceLabel":null,"aecEnabled":null,"headsetMode":null})"));
  ok(call(
      app, "start_meeting_capture",
      R"({"meetingId":"m2","language":"fr","micDeviceLabel":"USB","aecEnabled":false,"headsetMode":true})"));
  // ASSERT, because the indexing below would run past the end of the vector if a start had been
  // lost.
  ASSERT_EQ(rec->starts.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_FALSE(rec->starts[i].language);
    EXPECT_FALSE(rec->starts[i].mic_device_label);
    EXPECT_FALSE(rec->starts[i].aec_enabled);
    EXPECT_FALSE(rec->starts[i].headset_mode);
  }
  EXPECT_EQ(*rec->starts[2].language, "fr");
  EXPECT_EQ(*rec->starts[2].mic_device_label, "USB");
  // The star matters: it reads the stored value, whereas without it the check would ask whether a
  // value is present. An explicit false has to stay distinct from an absent key.
  EXPECT_FALSE(*rec->starts[2].aec_enabled);
  EXPECT_TRUE(*rec->starts[2].headset_mode);
  EXPECT_EQ(err(call(app, "stop_meeting_capture")), "no recording in progress");
  EXPECT_EQ(err(call(app, "retry_recap_capture", R"({"channel":"speaker"})")),
            "unknown channel: speaker");
  // Removes the recorder, so a later test in the same process does not find it still installed.
  set_capture_service(std::make_unique<UnavailableCaptureService>());
}

TEST(Commands, CaptureWithoutAnEngine) {
  FakeApp app;
  set_capture_service(std::make_unique<UnavailableCaptureService>());
  // Status is answered even without an engine, as an idle state with null for meeting and file.
  // The start, stop, pause and resume commands below fail instead.
  EXPECT_EQ(
      json::serialize(ok(call(app, "capture_status"))),
      R"({"recording":false,"paused":false,"meeting_id":null,"duration_ms":0,"file_path":null})");
  for (const char* c :
       {"stop_meeting_capture", "pause_meeting_capture", "resume_meeting_capture"}) {
    EXPECT_EQ(err(call(app, c)), kCaptureUnavailable);
  }
  EXPECT_EQ(err(call(app, "start_meeting_capture", R"({"meetingId":"m"})")), kCaptureUnavailable);
}

TEST(Commands, AServiceInUseOutlivesItsReplacement) {
  FakeApp app;
  auto engine = std::make_unique<RecordingCapture>();
  RecordingCapture* rec = engine.get();
  set_capture_service(std::move(engine));
  // This shared pointer keeps the engine alive after the next line replaces it. Without it, `rec`
  // would point to a destroyed object when the size is read.
  std::shared_ptr<CaptureService> held = capture_service();
  set_capture_service(std::make_unique<UnavailableCaptureService>());
  ASSERT_TRUE(held->start(app, CaptureStart{"m1"}));
  EXPECT_EQ(rec->starts.size(), 1u);
  // New calls already reach the replacement, even while the old service is still held.
  EXPECT_EQ(err(call(app, "start_meeting_capture", R"({"meetingId":"m"})")), kCaptureUnavailable);

  // The same rule for shortcuts: the held service must still answer after its replacement.
  std::shared_ptr<ShortcutService> shortcuts = shortcut_service();
  set_shortcut_service(std::make_unique<UnavailableShortcutService>());
  EXPECT_FALSE(shortcuts->get_global_shortcut().empty());
}

TEST(Commands, ShortcutsAnswerSavedPreferencesOrDefaults) {
  FakeApp app;
  TempDir dir;
  BACKEND_APP_DATA_DIR.store(dir.path());
  // The directory is still empty, so these are the three defaults.
  EXPECT_EQ(ok(call(app, "get_global_shortcut")), json::value("CmdOrCtrl+Shift+KeyJ"));
  EXPECT_EQ(ok(call(app, "get_dictation_shortcut")), json::value("CmdOrCtrl+Shift+KeyM"));
  EXPECT_EQ(ok(call(app, "get_docs_search_shortcut")), json::value("CommandOrControl+Alt+Space"));
  // Three files with three outcomes: a valid accelerator replaces the default, while a number in
  // its place and a text that is not JSON both lead back to the default without an error.
  write_file(dir / "shortcut.json", R"({"accelerator":"Alt+KeyQ"})");
  write_file(dir / "dictation_shortcut.json", R"({"accelerator":7})");
  write_file(dir / "docs_search_shortcut.json", "not json");
  EXPECT_EQ(ok(call(app, "get_global_shortcut")), json::value("Alt+KeyQ"));
  EXPECT_EQ(ok(call(app, "get_dictation_shortcut")), json::value("CmdOrCtrl+Shift+KeyM"));
  EXPECT_EQ(ok(call(app, "get_docs_search_shortcut")), json::value("CommandOrControl+Alt+Space"));
  // `rfind` with start position 0 can match only at the very beginning, so a result of 0 means
  // that the error starts with this text. The rest of the message is left open.
  EXPECT_EQ(err(call(app, "set_global_shortcut", R"({"accelerator":"Alt+KeyQ"})"))
                .rfind("Failed to register shortcut: ", 0),
            0u);
  // The directory belongs to this test alone, so the shared setting is cleared before others run.
  BACKEND_APP_DATA_DIR.store(std::nullopt);
}

TEST(Commands, BackendStartupError) {
  FakeApp app;
  // The fake has no data directory yet, so the call fails before any file is looked for.
  EXPECT_EQ(err(call(app, "read_backend_startup_error")), "app_data_dir: no home");
  TempDir dir;
  app.data_dir = dir.path();
  // A missing file is the normal case and answers null, not an error.
  EXPECT_EQ(ok(call(app, "read_backend_startup_error")), json::value(nullptr));
  write_file(dir / "data/startup_error.txt", "");
  EXPECT_EQ(ok(call(app, "read_backend_startup_error")), json::value(""));
  write_file(dir / "data/startup_error.txt", "database locked\nline 2");
  EXPECT_EQ(ok(call(app, "read_backend_startup_error")), json::value("database locked\nline 2"));
  // The byte 0xFF never occurs in valid UTF-8, so the content is reported as a read error and not
  // passed on as text.
  write_file(dir / "data/startup_error.txt", "bad \xff");
  EXPECT_EQ(err(call(app, "read_backend_startup_error")).rfind("read startup_error.txt: ", 0), 0u);
  fs::remove(dir / "data/startup_error.txt");
  // A directory under the file's name exists but cannot be read as a file, and this must not be
  // taken for the missing-file case.
  fs::create_directories(dir / "data/startup_error.txt");
  EXPECT_EQ(err(call(app, "read_backend_startup_error")), "read startup_error.txt: Is a directory");
}

}  // namespace
}  // namespace halvo::shell
