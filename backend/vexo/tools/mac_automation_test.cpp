// The macOS automation: the script runner against the fake osascript of tests/fakes, the
// escaping of every outside value, and the handlers of the macOS map on a recording runner.
// On this system (no osascript) the same tools answer their start failures.
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>

#include "testing/log_capture.h"
#include "testing/recording_osa.h"
#include "vexo/automation/browser_windows.h"
#include "vexo/automation/osa.h"
#include "vexo/tools/osa_process.h"
#include "vexo/tools/subprocess_registry.h"
#include "vexo/tools/test_support.h"

namespace vexo::tools {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using automation::Platform;
using halvo::testing::RecordingOsaRunner;
using test_support::ToolWorkspaceTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// Takes the handler straight from the map of the given system, so macOS handlers can run on
// another host. The dispatcher is bypassed, so an exception from a handler reaches the test; a
// name not in the map throws from at().
std::string osa_call_on(Platform p, const std::string& tool, const json::object& args) {
  auto ctx = ToolContext::tunnel();
  const ToolHandler& h = handler_map(p).at(tool).run;
  return halvo::testing::run_io(h(ctx, args));
}

class LinuxAutomationTest : public ToolWorkspaceTest {};

TEST_F(LinuxAutomationTest, ToolsAnswerTheStartFailuresOfTheMissingPrograms) {
  struct Case {
    const char* tool;
    const char* args;
    const char* answer;
  };
  // The same missing osascript shows in two ways. The tools that look for a running player or tab
  // take the failed start as "nothing found", while those that act on a named target pass on the
  // start failure.
  const Case cases[] = {
      {"local_music_detect", "{}", "No music apps detected. Please open Spotify or Apple Music."},
      {"local_music_playback", "{}", "No music app running. Please open Spotify, Apple Music, or YouTube Music."},
      {"local_music_volume", R"({"app":"spotify"})",
       "Failed to get volume: cannot start osascript: No such file or directory"},
      {"youtube_music_pause", "{}",
       "YouTube Music tab not found in Chrome or Safari. Please open music.youtube.com."},
      {"youtube_music_play", R"({"video_id":"v1"})", "Failed to play: cannot start osascript: No such file or directory"},
      {"take_screenshot", R"({"app":"Finder"})",
       "Error taking screenshot: cannot start screencapture: No such file or directory"},
  };
  for (const auto& c : cases) {
    halvo::testing::LogCapture logs;
    EXPECT_EQ(call(c.tool, json::parse(c.args).as_object()), c.answer) << c.tool;
    // The screenshot needs two programs. The failed window lookup through osascript is only
    // logged, and the tool goes on to screencapture, whose own start failure becomes the answer.
    if (std::string_view(c.tool) == "take_screenshot") {
      EXPECT_TRUE(logs.contains("Could not get window ID for 'Finder': cannot start osascript: No such file or directory"));
    }
  }
}

TEST_F(LinuxAutomationTest, SafariAndOfficeToolsAreNotBoundHere) {
  // An unbound tool must be absent in three places that could disagree: the route, the
  // availability check and the dispatcher's answer.
  for (const char* name : {"safari_get_tabs", "office_open_file", "keynote_control"}) {
    EXPECT_EQ(route_handler(name), nullptr) << name;
    EXPECT_FALSE(is_available(name)) << name;
    auto ctx = ToolContext::tunnel();
    EXPECT_EQ(halvo::testing::run_io(dispatch_tool(ctx, name, json::object{})), std::string("Unknown tool: ") + name);
  }
  for (const char* name : {"local_music_detect", "youtube_music_queue", "take_screenshot", "chrome_get_tabs"}) {
    EXPECT_NE(route_handler(name), nullptr) << name;
  }
  // The other systems bind their own families.
  EXPECT_TRUE(handler_map(Platform::macos).contains("safari_get_tabs"));
  EXPECT_TRUE(handler_map(Platform::windows).contains("office_open_file"));
  EXPECT_FALSE(handler_map(Platform::windows).contains("safari_get_tabs"));
}

// The fake osascript on a PATH of its own, with its table and log in a temporary folder.
class FakeOsascriptTest : public ToolWorkspaceTest {
 protected:
  // The link bears the plain name osascript, so a lookup through PATH finds the fake. Its target
  // is made canonical because a relative one would be resolved from the link's folder.
  FakeOsascriptTest() {
    fs::create_directories(bin());
    fs::create_symlink(fs::canonical(halvo::testing::automation_fakes_dir() / "osascript"), bin() / "osascript");
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path log() const { return dir_.path() / "osa.log"; }
  void table(const json::array& rules) { halvo::testing::write_file(dir_.path() / "table.json", json::serialize(rules)); }
  ProcessOsaRunner runner() const {
    halvo::process::Environment env;
    // The folder with the fake comes first, so it wins over a real osascript in /usr/bin on a
    // system that has one.
    env.set("PATH", bin().string() + ":/usr/bin:/bin");
    env.set("FAKE_OSASCRIPT_TABLE", (dir_.path() / "table.json").string());
    env.set("FAKE_OSASCRIPT_LOG", log().string());
    return ProcessOsaRunner(env);
  }
  // The log holds one JSON object per line, in the order of the calls, so an index here is the
  // number of the call. A line that is not JSON makes the parse throw and the test fail.
  std::vector<json::object> logged() const {
    std::vector<json::object> out;
    std::istringstream in(halvo::testing::read_file(log()));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }
};

TEST_F(FakeOsascriptTest, OutputsErrorsAndTimeOutsBecomeResults) {
  // Each rule's "match" is text the script holds, and the three rules give the three outcomes:
  // output, a failing exit and a script that outlasts its limit. The blanks around "out" check
  // that the result is trimmed.
  table(json::array{json::object{{"match", "say out"}, {"stdout", "  out \n"}},
                    json::object{{"match", "refused"}, {"stderr", "osascript is not allowed assistive access.\n"}, {"exit", 1}},
                    json::object{{"match", "sleepy"}, {"delay", 20}}});
  ProcessOsaRunner osa = runner();
  const auto ok = halvo::testing::run_io(osa.run("say out"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, "out");
  const auto refused = halvo::testing::run_io(osa.run("refused"));
  EXPECT_FALSE(refused.ok);
  // An error text that reads as a permission refusal gets the advice message put before it, and
  // the program's own words follow.
  EXPECT_THAT(refused.text, StartsWith(automation::permission_error_message("the target app") +
                                       " osascript is not allowed assistive access."));
  // A limit of 1 s against a script that sleeps for 20 s, so the run can end this early only by
  // the time-out.
  const auto slow = halvo::testing::run_io(osa.run("sleepy", 1));
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.text, "AppleScript timed out after 1 seconds");
  const auto calls = logged();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(json::serialize(calls[0].at("args")), R"(["-e","say out"])");
  const int pid = static_cast<int>(calls[2].at("pid").as_int64());
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that was
  // not yet waited for still counts as existing, so this also checks that the runner has reaped
  // it.
  EXPECT_NE(::kill(pid, 0), 0) << "the timed-out script is still running";
  EXPECT_TRUE(tracked().empty());
}

TEST_F(FakeOsascriptTest, WindowNumbersRunJavaScriptAndARunningScriptBelongsToItsConversation) {
  table(json::array{json::object{{"match", "sleepy"}, {"delay", 30}},
                    json::object{{"match", "kCGWindowNumber"}, {"stdout", "4242\n"}}});
  ProcessOsaRunner osa = runner();
  const auto id = halvo::testing::run_io(osa.cg_window_id("Safari"));
  EXPECT_TRUE(id.ok);
  EXPECT_EQ(id.text, "4242");
  const auto args = logged().at(0).at("args").as_array();
  // The language option and its value come first, then the script behind its own flag, which makes
  // four. The application's name stands in the script as a quoted JavaScript string.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-l");
  EXPECT_EQ(args[1], "JavaScript");
  EXPECT_THAT(std::string(args[3].as_string()), HasSubstr("owner === \"Safari\""));

  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<TrackedProcess> seen;
  // Looks every 5 ms, up to 2000 times, so it gives up after about 10 s instead of hanging when
  // the process never appears.
  const auto watch = [&]() -> net::awaitable<void> {
    for (int i = 0; i < 2000 && seen.empty(); ++i) {
      for (const auto& p : tracked()) {
        if (p.tool_name == "applescript") seen.push_back(p);
      }
      if (seen.empty()) co_await net::sleep_for(std::chrono::milliseconds(5));
    }
    // Comes after the process was seen in the registry; a kill sent earlier would find nothing
    // under "conv-7" and the script would sleep its full 30 s.
    co_await kill_by_sequence("conv-7");
  };
  // The lambda is a temporary of this whole expression and lives until run_io returns, so the
  // coroutine may go on using its captures.
  const automation::ScriptResult done = halvo::testing::run_io([&]() -> net::awaitable<automation::ScriptResult> {
    // Gives the watcher a result type of its own, so that joining the two with && yields a pair
    // whose first part is the script's result.
    auto watching = [&]() -> net::awaitable<std::monostate> {
      co_await watch();
      co_return std::monostate{};
    };
    std::tuple<automation::ScriptResult, std::monostate> both = co_await (osa.run("sleepy", 60, "conv-7") && watching());
    co_return std::get<0>(both);
  }());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sequence_id, "conv-7");
  EXPECT_THAT(seen[0].cmd, StartsWith("osascript -e sleepy"));
  // The script was ended from outside well before its limit of 60 s, and that too must come back
  // as a failure, with the registry entry gone.
  EXPECT_FALSE(done.ok);
  EXPECT_TRUE(tracked().empty());
}

TEST(OsaRunnerTest, FocusKeepingRunRestoresTheFrontApplicationOnlyWhenItWasRead) {
  {
    RecordingOsaRunner osa;
    // The first rule answers the question for the front application, the second the work itself.
    // The restoring script has no rule, as its result does not matter here.
    osa.answer("frontmost is true", "Finder").answer("work", "done");
    const auto r = halvo::testing::run_io(osa.run_keeping_focus("work", 12, "c1"));
    EXPECT_EQ(r.text, "done");
    ASSERT_EQ(osa.calls.size(), 3u);
    // The extra question has a short limit of its own, 3 s, while the work keeps the caller's 12
    // s. All three calls carry the conversation, so a stop of "c1" can reach each of them.
    EXPECT_EQ(osa.calls[0].timeout_s, 3);
    EXPECT_EQ(osa.calls[1].timeout_s, 12);
    EXPECT_EQ(osa.calls[2].script, "tell application \"System Events\" to set frontmost of process \"Finder\" to true");
    for (const auto& c : osa.calls) EXPECT_EQ(c.sequence_id, "c1");
  }
  {
    RecordingOsaRunner osa;
    osa.fail("frontmost is true", "not allowed assistive access");
    halvo::testing::run_io(osa.run_keeping_focus("work"));
    // The failed question and the work: without a known front application there is nothing to
    // restore, and the work must still run.
    EXPECT_EQ(osa.calls.size(), 2u);
  }
  RecordingOsaRunner osa;
  // The id is checked before it goes into a script, so a value that is not a number leaves the
  // runner uncalled.
  const auto bad = halvo::testing::run_io(osa.cg_window_id_for_as_id("Safari", "x"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "Invalid window id: x");
  EXPECT_TRUE(osa.calls.empty());
}

TEST(OsaRunnerTest, EscapingAndPermissionPatterns) {
  // Backslash and quote each get a backslash before them, while a line feed and a carriage return
  // each become one space. A literal therefore stays on one line, at the cost of the line breaks.
  EXPECT_EQ(automation::escape_applescript("a\\b\"c\nd\re"), "a\\\\b\\\"c d e");
  EXPECT_EQ(automation::escape_applescript(""), "");
  EXPECT_TRUE(automation::is_permission_error("Not authorised: osascript is NOT ALLOWED to send Apple events"));
  // An ordinary script error must not be taken for a refusal, or the user would be sent to the
  // privacy settings for a closed window.
  EXPECT_FALSE(automation::is_permission_error("Can't get window 1."));
}

// The AppleScript literals of a script, decoded, and the code between them.
struct OsaTokens {
  std::vector<std::string> literals;
  std::string code;
};

// Walks the script once and splits it at the quotes: open "a\"b" gives the code open "" and the
// literal a"b. Comparing the code parts of two scripts thus shows whether a value has left its
// literal.
OsaTokens osa_tokens(const std::string& script) {
  OsaTokens t;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '"') {
      t.code += script[i];
      continue;
    }
    std::string lit;
    // Starts after the opening quote and stops on the closing one, which the outer loop's step
    // then passes. An unclosed literal runs to the end of the script.
    for (++i; i < script.size() && script[i] != '"'; ++i) {
      // Keeps the character after a backslash as it is, which undoes the two escapes that
      // escape_applescript writes.
      if (script[i] == '\\' && i + 1 < script.size()) ++i;
      lit += script[i];
    }
    // The empty pair marks where a literal stood, so an added or missing literal changes the code
    // as well.
    t.code += "\"\"";
    t.literals.push_back(lit);
  }
  return t;
}

class MacHandlersTest : public ToolWorkspaceTest {
 protected:
  MacHandlersTest() : scoped_(osa_) {
    // Both ids are shared by the process. Set here, they let the tools start with a window of
    // their own; the destructor clears them so that the next test does not inherit them.
    automation::chrome_window_id() = 8;
    automation::safari_window_id() = 9;
  }
  ~MacHandlersTest() override {
    automation::chrome_window_id().reset();
    automation::safari_window_id().reset();
  }
  std::string mac(const std::string& tool, const std::string& args = "{}") {
    return osa_call_on(Platform::macos, tool, json::parse(args).as_object());
  }
  // The windows exist unless a rule before this one says otherwise.
  void windows_exist() { osa_.answer("return \"EXISTS\"", "EXISTS"); }

  // Declared before scoped_, which refers to it: members are destroyed in reverse order, so the
  // handlers are detached before the runner goes.
  RecordingOsaRunner osa_;
  ScopedOsaRunner scoped_;
};

TEST_F(MacHandlersTest, EveryOutsideValueReachesItsScriptAsOneLiteral) {
  // The sixth value would close its literal and add a shell command if it were pasted in
  // unescaped. The third tests the order of escaping, since a backslash before a quote must not
  // swallow the quote's own.
  const std::string hostile[] = {"\"", "\\", "\\\"", "a\nb", "a\rb", "\" & (do shell script \"touch pwned\") & \"",
                                 "'", "</script>", "x\xE2\x80\xA8y"};
  struct Case {
    const char* tool;
    const char* key;
    const char* args;  // the other arguments
  };
  const Case cases[] = {
      {"safari_open_url", "url", R"({"new_tab":false})"},
      {"chrome_switch_tab", "match", "{}"},
      {"safari_close_tab", "match", "{}"},
      {"excel_navigate", "sheet_name", R"({"action":"switch_sheet"})"},
      {"numbers_control", "table_name", R"({"action":"read_cell"})"},
      {"numbers_control", "cell", R"({"action":"set_cell"})"},
      {"numbers_control", "value", R"({"action":"set_cell"})"},
      {"office_open_file", "path", R"({"app":"Pages"})"},
      {"office_open_file", "app", R"({"path":"/tmp/a.pages"})"},
      {"local_music_play_search", "query", R"({"app":"apple_music"})"},
  };
  windows_exist();
  for (const auto& c : cases) {
    // Runs the tool with the value in one argument and returns the last script it sent. The tool's
    // answer is ignored, as the recorder has no real reply for most of these scripts.
    const auto script_for = [&](const std::string& value) {
      osa_.calls.clear();
      json::object args = json::parse(c.args).as_object();
      std::string v = value;
      // An address and a path need a valid start, so the value follows a fixed prefix. It is then
      // part of a longer literal, which is why the search below looks for it inside the literals.
      if (std::string_view(c.key) == "url") v = "https://h/" + value;
      if (std::string_view(c.key) == "path") v = "/tmp/" + value;
      args[c.key] = v;
      osa_call_on(Platform::macos, c.tool, args);
      return osa_.calls.back().script;
    };
    // The script for a harmless value is the measure: a hostile one may change the text of the
    // literals but nothing between them.
    const OsaTokens plain = osa_tokens(script_for("SAFE"));
    for (const auto& value : hostile) {
      const OsaTokens t = osa_tokens(script_for(value));
      EXPECT_EQ(t.code, plain.code) << c.tool << " " << c.key << " " << value;
      std::string expected = value;
      // The same loss as in escape_applescript: "a\nb" is expected as "a b".
      std::replace(expected.begin(), expected.end(), '\n', ' ');
      std::replace(expected.begin(), expected.end(), '\r', ' ');
      bool found = false;
      for (const auto& l : t.literals) found = found || l.find(expected) != std::string::npos;
      EXPECT_TRUE(found) << c.tool << " " << c.key << " " << value;
    }
  }
  // Page-script values enter the JavaScript as JSON literals, which the AppleScript literal
  // carries unchanged.
  for (const auto& value : hostile) {
    osa_.calls.clear();
    mac("chrome_fill_input", json::serialize(json::object{{"selector", value}, {"value", value}}));
    const OsaTokens t = osa_tokens(osa_.calls.back().script);
    ASSERT_EQ(t.literals.size(), 2u) << value;  // the application, then the JavaScript
    const std::string& js = t.literals[1];
    const std::string literal = automation::page_scripts::js_string(value);
    EXPECT_THAT(js, HasSubstr("const sel = " + literal + ";"));
    EXPECT_THAT(js, HasSubstr("el.value = " + literal + ";"));
    // Reading the literal back gives the exact value, line breaks included, unlike the AppleScript
    // arguments above, where they turn into spaces.
    EXPECT_EQ(json::parse(literal).as_string(), value);
  }
}

TEST_F(MacHandlersTest, ChromeWorksInItsOwnWindow) {
  automation::chrome_window_id() = 7;
  // The remembered window 7 is reported gone, so the tool makes a new one, 8, and remembers that.
  // This rule must come before the general one of windows_exist, which would report window 7 as
  // present.
  osa_.answer("(first window whose id is 7)\n    return \"EXISTS\"", "GONE")
      .answer("make new window", "8")
      .answer("count of tabs of (first window whose id is 8)", "2");
  windows_exist();
  // An address without a scheme gets https. The two tabs reported for window 8 are below the limit
  // of five, so a new tab is opened.
  EXPECT_EQ(mac("chrome_open_url", R"({"url":"example.org"})"), "Opened in Chrome: https://example.org");
  EXPECT_EQ(automation::chrome_window_id(), 8);
  EXPECT_THAT(osa_.calls.back().script, HasSubstr("make new tab at end of tabs of w with properties {URL:\"https://example.org\"}"));
  EXPECT_THAT(osa_.calls.back().script, HasSubstr("set w to (first window whose id is 8)"));
}

TEST_F(MacHandlersTest, ChromeAnswers) {
  // Five tabs reach the limit, so the first call is refused. The "missing-case" and
  // "disabled-case" rules match words that the test places in its own page scripts, which lets one
  // tool get different replies.
  osa_.answer("count of tabs", "5")
      .answer("missing-case", "missing value")
      .fail("disabled-case", "Executing JavaScript through AppleScript is turned off. JavaScript via AppleScript is disabled.")
      .fail("innerText", "Google Chrome got an error: JavaScript via AppleScript is disabled.")
      .answer("Clicked", "Clicked: BUTTON");
  windows_exist();
  EXPECT_EQ(mac("chrome_open_url", R"({"url":"https://a"})"),
            "Error: Tab limit reached (5/5 tabs open). Close unused tabs with chrome_close_tab before opening a new "
            "one, or navigate in the current tab with new_tab=false.");
  // AppleScript writes an absent result as "missing value"; the tool turns it into a sentence
  // instead of passing it on.
  EXPECT_EQ(mac("chrome_execute_javascript", R"({"script":"void 'missing-case'"})"),
            "JavaScript executed successfully (no return value)");
  EXPECT_EQ(mac("chrome_get_page_content", R"({"wait_seconds":0})"),
            "Chrome's 'Allow JavaScript from Apple Events' is disabled. Use the `web_fetch` tool instead to read page "
            "content headlessly, or enable the setting in Chrome: View > Developer > Allow JavaScript from Apple Events.");
  EXPECT_THAT(mac("chrome_execute_javascript", R"({"script":"'disabled-case'"})"),
              StartsWith("Chrome's 'Allow JavaScript from Apple Events' is disabled. Use the `web_fetch` tool"));
  // The higher number is closed first. The other way round, tab 2 would have become tab 1 before
  // its turn and the wrong tab would be closed.
  mac("chrome_close_tab", R"({"indices":[2,1]})");
  EXPECT_THAT(osa_.calls.back().script, HasSubstr("close tab 2 of w\n  close tab 1 of w\n  return \"Closed tab(s): 2, 1\""));
  mac("chrome_click_element", R"({"selector":"#go","wait_seconds":2.7})");
  // The runner's limit exceeds the wait inside the page by five seconds, with the fraction
  // dropped: 2.7 gives 7.
  EXPECT_EQ(osa_.calls.back().timeout_s, 7);
  // The exception is seen here because mac() calls the handler directly, without the dispatcher.
  EXPECT_THROW(mac("chrome_close_tab", R"({"index":"two"})"), std::invalid_argument);
}

TEST_F(MacHandlersTest, SafariAnswers) {
  osa_.answer("count of tabs", "5").answer("(name of t) & \" | \" & (URL of t)", "Home | https://h/").answer("innerText", "Body");
  windows_exist();
  EXPECT_EQ(mac("safari_get_page_content", R"({"wait_seconds":0})"), "Page: Home | https://h/\n\nBody");
  mac("safari_wait_for_page", R"({"wait_for":"#late","timeout_seconds":10})");
  // The page script waits 10000 ms by itself and the runner allows 15 s, so the script can report
  // its own time-out before it is cut off.
  EXPECT_EQ(osa_.calls.back().timeout_s, 15);
  EXPECT_THAT(osa_.calls.back().script, HasSubstr("10000"));
  mac("safari_fill_input", R"({"selector":"input"})");
  EXPECT_THAT(osa_.calls.back().script, HasSubstr("el.name || el.id || el.placeholder || 'field'"));
  mac("safari_switch_tab", R"({"match":"x"})");
  // The script itself composes this answer, so the recorder cannot return it and the test looks
  // for it in the script's text.
  EXPECT_THAT(osa_.calls.back().script, HasSubstr("return \"No tab found matching: x\""));
  EXPECT_THAT(mac("safari_open_url", R"({"url":"https://a"})"), HasSubstr("Close unused tabs with safari_close_tab"));
}

TEST_F(MacHandlersTest, LocalMusicResolvesThePlayerAndReadsItsTrack) {
  struct Auto {
    bool spotify, spotify_playing, music, music_playing, youtube;
    const char* active;
  };
  // A playing application wins over one that is merely open, so the first row gives Apple Music.
  // With neither playing Spotify comes first, and a YouTube Music tab is taken when neither
  // application runs.
  const Auto autos[] = {{true, false, true, true, false, "Apple Music"},
                        {true, false, true, false, false, "Spotify"},
                        {false, false, false, false, true, "YouTube Music"}};
  for (const auto& a : autos) {
    RecordingOsaRunner osa;
    // Stands in front of the fixture's runner for one round, which gives each row fresh rules. At
    // the end of the block osa_ is in use again.
    ScopedOsaRunner scoped(osa);
    const auto exists = [&](const char* name, bool yes) {
      osa.answer(std::string("exists process \"") + name + "\"", yes ? "true" : "false");
    };
    exists("Spotify", a.spotify);
    exists("Music", a.music);
    exists("Google Chrome", a.youtube);
    exists("Safari", false);
    osa.answer("\"Spotify\" to return player state", a.spotify_playing ? "playing" : "paused")
        .answer("\"Music\" to return player state", a.music_playing ? "playing" : "paused")
        .answer("then return URL of t", "https://music.youtube.com/watch?v=1");
    EXPECT_THAT(mac("local_music_detect"), ::testing::EndsWith(std::string("\n\nActive app: ") + a.active));
  }
  // Spotify gives the position in seconds and the length in milliseconds: 61.5 becomes 1:01 and
  // 245000 becomes 4:05.
  osa_.answer("player state", "playing").answer("current track", "Song|||Band|||Disc|||61.5|||245000");
  EXPECT_EQ(mac("local_music_now_playing", R"({"app":"spotify"})"),
            "**Song** by Band\nAlbum: Disc\nProgress: 1:01 / 4:05\nState: playing");
  RecordingOsaRunner music;
  ScopedOsaRunner scoped(music);
  // The Music application gives the length in seconds, so 245.3 is also 4:05. Dividing it by a
  // thousand, as for Spotify, would show 0:00.
  music.answer("player state", "paused").answer("current track", "Song|||Band|||Disc|||0|||245.3");
  EXPECT_THAT(mac("local_music_now_playing", R"({"app":"apple_music"})"), HasSubstr("Progress: 0:00 / 4:05"));
  // Levels outside 0 to 100 are brought to the nearest end, both in the answer and in the script.
  for (const auto& [level, set] : std::vector<std::pair<int, std::string>>{{-5, "0"}, {140, "100"}}) {
    EXPECT_EQ(mac("local_music_volume", json::serialize(json::object{{"app", "spotify"}, {"level", level}})),
              "Spotify: volume set to " + set + ".");
    EXPECT_THAT(music.calls.back().script, ::testing::EndsWith("set sound volume to " + set));
  }
  mac("local_music_play_search", R"({"app":"spotify","query":"a\"b c/d"})");
  // The quote and the blank are percent-encoded and the slash is kept, so the query cannot end the
  // literal either.
  EXPECT_EQ(music.calls.back().script, "open location \"spotify:search:a%22b%20c/d\"");
}

TEST_F(MacHandlersTest, LocalMusicPlaysTheFirstYouTubeMusicSong) {
  auto& map = handler_map_for_tests();
  // A copy, because the map is shared by the process. The entry is put back before the answer is
  // checked, so later tests find the real search.
  const HandlerEntry saved = map.at("youtube_music_search");
  map.at("youtube_music_search").run = [](ToolContext&, const json::object& args) -> net::awaitable<std::string> {
    EXPECT_EQ(json::serialize(args), R"({"query":"tune","type":"songs","limit":1})");
    // Two songs come back although one was asked for; the id of the first, v1, must be the one
    // played.
    co_return "- Tune by A | videoId: v1\n- Other by B | videoId: v2";
  };
  osa_.answer("set URL of t", "OK");
  const std::string answer = mac("local_music_play_search", R"({"app":"youtube_music","query":"tune"})");
  map.at("youtube_music_search") = saved;
  EXPECT_EQ(answer, "YouTube Music: playing https://music.youtube.com/watch?v=v1");
}

TEST_F(MacHandlersTest, YouTubeMusicPlaybackFindsItsTab) {
  // Chrome is asked first and has no such tab, so the same action goes to Safari, whose script is
  // the last one recorded.
  osa_.answer("execute t javascript", "NO_TAB").answer("do JavaScript", "clicked");
  EXPECT_EQ(mac("youtube_music_pause"), "YouTube Music: play/pause toggled.");
  EXPECT_THAT(osa_.calls.back().script, HasSubstr("tell application \"Safari\""));

  RecordingOsaRunner fresh;
  // The scoped runners stack up within this test, the newest one being in use, and are taken down
  // in reverse order at its end.
  ScopedOsaRunner scoped(fresh);
  fresh.answer("OK_NEW", "OK_NEW");
  EXPECT_EQ(mac("youtube_music_play", R"({"video_id":"v1"})"), "YouTube Music: playing https://music.youtube.com/watch?v=v1");
  RecordingOsaRunner closed;
  ScopedOsaRunner scoped_closed(closed);
  // Without Chrome the tool falls back to a plain "open location", which leaves the choice of
  // browser to the system. The user gets the same answer on both paths.
  closed.answer("OK_NEW", "NO_CHROME");
  EXPECT_EQ(mac("youtube_music_play", R"({"video_id":"v1"})"), "YouTube Music: playing https://music.youtube.com/watch?v=v1");
  EXPECT_EQ(closed.calls.back().script, "open location \"https://music.youtube.com/watch?v=v1\"");

  RecordingOsaRunner page;
  ScopedOsaRunner scoped_page(page);
  page.answer("setVolume", "set").answer("ytmusic-player-queue-item", "1. A - X\n2. B - Y");
  EXPECT_EQ(mac("youtube_music_volume", R"({"level":150})"), "YouTube Music: volume set to 100.");
  EXPECT_THAT(page.calls.back().script, HasSubstr("p.setVolume(100)"));
  EXPECT_EQ(mac("youtube_music_queue"), "YouTube Music queue:\n1. A - X\n2. B - Y");
  // Two backslashes stand in the script, and the AppleScript literal reduces them to one, so the
  // JavaScript receives the escape \n and not a bare line break within its string.
  EXPECT_THAT(page.calls.back().script, HasSubstr(".join('\\\\n')"));
}

TEST_F(MacHandlersTest, OfficeScriptsAndRefusals) {
  osa_.answer("text 1 thru 5000", std::string(12000, 'w')).answer("active presentation", "abc").answer("front document", "abc");
  mac("office_open_file", R"({"path":"/tmp/talk.key"})");
  EXPECT_THAT(osa_.calls.back().script, StartsWith("tell application \"Keynote\"\n  activate\n  open POSIX file \"/tmp/talk.key\""));
  EXPECT_EQ(mac("office_open_file", R"({"path":"/tmp/notes.txt"})"),
            "Error: cannot determine app for extension '.txt'. Specify 'app' parameter.");
  // The script asks for 5000 characters, yet the recorder returns 12000, so this checks that the
  // tool also cuts the reply itself.
  EXPECT_EQ(mac("word_navigate", R"({"action":"get_text"})").size(), 5000u);
  // Counted before the two bad numbers, to show that they are refused without a script being sent.
  const std::size_t before = osa_.calls.size();
  EXPECT_EQ(mac("keynote_control", R"({"action":"goto_slide","slide_number":"two"})"),
            "Error: slide_number must be an integer.");
  EXPECT_EQ(mac("word_navigate", R"({"action":"get_text","max_chars":"lots"})"), "Error: max_chars must be an integer.");
  EXPECT_EQ(osa_.calls.size(), before);
  // The same unstructured reply has two outcomes: PowerPoint's is passed on as it is, while
  // Keynote's is reported as an error.
  EXPECT_EQ(mac("powerpoint_get_info"), "abc");
  EXPECT_EQ(mac("keynote_control", R"({"action":"get_info"})"), "Error: abc");
  // The action is lower-cased before it is looked up, so the refusal names 'sort' although "Sort"
  // was given.
  EXPECT_EQ(mac("numbers_control", R"({"action":"Sort"})"),
            "Error: unknown action 'sort'. Use: get_sheets, read_cell, set_cell, get_info.");
  EXPECT_EQ(mac("powerpoint_navigate", R"({"action":"jump"})"),
            "Error: unknown action 'jump'. Use: goto_slide, start_slideshow, stop_slideshow, next_slide, previous_slide.");
}

}  // namespace
}  // namespace vexo::tools
