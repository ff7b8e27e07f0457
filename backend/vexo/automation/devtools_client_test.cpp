/*
 * Checks the browser lookup, the text form of evaluation replies and the launch of a browser, with
 * no real browser involved. The lookup tests describe a machine through plain sets of files and
 * variables, so Windows and macOS cases run on the same host as the Linux ones. The launch test
 * goes through the client's public calls, with a shell script in a temporary folder playing the
 * browser. Its waits run on stepped time, and its settings and variables are set up before the
 * client is created.
 */
#include "vexo/automation/devtools_client.h"

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "testing/closed_port.h"
#include "testing/log_capture.h"
#include "testing/run_io.h"
#include "testing/stepped_time.h"
#include "testing/temp_dir.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"

namespace va = vexo::automation;
namespace fs = std::filesystem;

namespace {

// The two lambdas copy the set and the map, so the lookup stays usable after the arguments are
// gone. A file exists only when its text matches an entry exactly, separators included.
va::BrowserLookup machine(va::HostSystem system, std::string path, std::set<std::string> files,
                          std::map<std::string, std::string> env = {}) {
  va::BrowserLookup in;
  in.system = system;
  in.path = std::move(path);
  in.home = "/home/u";
  in.env = [env](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  in.exists = [files](const fs::path& p) { return files.count(p.string()) > 0; };
  return in;
}

}  // namespace

TEST(FindChrome, EachSystemsPlacesInTheirOrder) {
  using S = va::HostSystem;
  const std::map<std::string, std::string> win_env = {
      {"ProgramFiles", "C:\\PF"}, {"ProgramFiles(x86)", "C:\\PF86"}, {"LocalAppData", "C:\\U\\L"}};
  struct Case {
    const char* name;
    va::BrowserLookup in;
    std::optional<std::string> expected;
  };
  // Most rows offer two candidates, so the expected path shows which rule wins: in the first row
  // the name order beats the folder order, as /b/google-chrome is chosen over /a/chromium. The
  // empty entry in "/a::/b" must not upset the search. The mixed separators of "C:\\x/msedge.exe"
  // come from joining paths with a slash on a POSIX host.
  const std::vector<Case> cases = {
      {"linux: google-chrome before chromium",
       machine(S::Linux, "/a:/b", {"/b/google-chrome", "/a/chromium"}), "/b/google-chrome"},
      {"linux: the first folder holding the first name",
       machine(S::Linux, "/a::/b", {"/a/chromium", "/b/chromium"}), "/a/chromium"},
      {"linux: edge last", machine(S::Linux, "/a", {"/a/microsoft-edge"}), "/a/microsoft-edge"},
      {"linux: none", machine(S::Linux, "/a:/b", {"/c/chromium"}), std::nullopt},
      {"windows: x86 chrome before edge",
       machine(S::Windows, "", {"C:\\PF86\\Google\\Chrome\\Application\\chrome.exe",
                                "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe"}, win_env),
       "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe"},
      {"windows: edge of ProgramFiles(x86) before ProgramFiles",
       machine(S::Windows, "", {"C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe",
                                "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe"}, win_env),
       "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe"},
      {"windows: then the search path", machine(S::Windows, "C:\\bin;C:\\x", {"C:\\x/msedge.exe"}, win_env),
       "C:\\x/msedge.exe"},
      {"macos: the application",
       machine(S::MacOs, "/usr/bin", {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                      "/usr/bin/google-chrome"}),
       "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"},
      {"macos: else google-chrome", machine(S::MacOs, "/usr/bin", {"/usr/bin/google-chrome"}),
       "/usr/bin/google-chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = va::find_chrome(c.in);
    // Stops the test on a mismatch, so the expected value read below is known to be set.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.expected);
    }
  }
}

TEST(FindChrome, TheUsersProfileIsTheFoundBrowsersOwn) {
  using S = va::HostSystem;
  // All the profile folders exist at once, so the answer has to follow from the system and the
  // executable's name, not from which folder happens to be there.
  const std::set<std::string> dirs = {"/home/u/.config/chromium", "/home/u/.config/google-chrome",
                                      "/home/u/.config/microsoft-edge",
                                      "/home/u/Library/Application Support/Google/Chrome",
                                      "C:\\L\\Google\\Chrome\\User Data"};
  struct Case {
    va::HostSystem system;
    std::string exe;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {S::Linux, "/usr/bin/chromium", "/home/u/.config/chromium"},
      {S::Linux, "/usr/bin/chromium-browser", "/home/u/.config/chromium"},
      {S::Linux, "/usr/bin/google-chrome-stable", "/home/u/.config/google-chrome"},
      {S::Linux, "/usr/bin/microsoft-edge", "/home/u/.config/microsoft-edge"},
      {S::MacOs, "/x", "/home/u/Library/Application Support/Google/Chrome"},
      {S::Windows, "C:\\x\\chrome.exe", "C:\\L\\Google\\Chrome\\User Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    const auto got = va::user_chrome_profile(machine(c.system, "", dirs, {{"LocalAppData", "C:\\L"}}), c.exe);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string(), *c.expected);
  }
  // A known browser without its folder on disk gives nothing rather than a path that does not
  // exist.
  EXPECT_FALSE(va::user_chrome_profile(machine(S::Linux, "", {}), "/usr/bin/chromium").has_value());
}

TEST(EvaluationText, EachKindOfValue) {
  // The 1e21 row has no description, so its text must be made from the value itself. The last
  // row's exception has no description either, and there the whole exceptionDetails object is
  // shown as compact JSON, without the blanks that array and object values get.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"result":{"type":"number","value":2,"description":"2"}})", "2"},
      {R"({"result":{"type":"number","value":0.1,"description":"0.1"}})", "0.1"},
      {R"({"result":{"type":"number","value":1e21}})", "1e+21"},
      {R"({"result":{"type":"string","value":"ok"}})", "ok"},
      {R"({"result":{"type":"boolean","value":true}})", "True"},
      {R"({"result":{"type":"boolean","value":false}})", "False"},
      {R"({"result":{"type":"object","value":[1,"a",{"k":null,"b":true}]}})",
       R"([1, "a", {"k": null, "b": true}])"},
      {R"({"result":{"type":"object","subtype":"null","value":null}})", "null"},
      {R"({"result":{"type":"undefined"}})", "undefined"},
      {R"({"result":{"type":"number","unserializableValue":"NaN","description":"NaN"}})", "NaN"},
      {R"({"result":{"type":"number","unserializableValue":"-0","description":"-0"}})", "-0"},
      {R"({"result":{"type":"bigint","unserializableValue":"5n","description":"5n"}})", "5n"},
      {R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: boom\n    at <anonymous>:1:7"}}})",
       "JavaScript error: Error: boom\n    at <anonymous>:1:7"},
      {R"({"result":{},"exceptionDetails":{"text":"Uncaught"}})",
       R"(JavaScript error: {"text":"Uncaught"})"},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(va::evaluation_text(boost::json::parse(reply).as_object()), expected);
  }
}

namespace {

// The folder member must stay declared before the bin path, whose initializer reads it. The
// constructor sends the data folder into the temporary directory, where the browser profile is
// later looked for.
struct LaunchFixture {
  halvo::testing::TempDir dir;
  fs::path bin = dir.path() / "bin";
  LaunchFixture() {
    fs::create_directories(bin);
    vexo::config::EnvMap env = {{"HALVO_PHONE_DATA_PATH", (dir.path() / "data").string()}};
    vexo::config::install_settings(vexo::config::Settings::build(env, dir.path() / "program"));
    // Nothing listens on this port, so the client finds no running browser to attach to and goes
    // on to launch one.
    vexo::config::set_child_variable("CDP_PORT", std::to_string(halvo::testing::closed_port()));
    // With neither display variable set, the launch is expected to pass --headless=new, whatever
    // desktop the test runs on.
    vexo::config::unset_child_variable("DISPLAY");
    vexo::config::unset_child_variable("WAYLAND_DISPLAY");
  }
  void lookup_in(va::DevToolsClient& c) {
    // Only the bin folder is searched, but on the real disk, so a script written there later is
    // found by the next lookup. The system keeps its default, Linux.
    c.lookup() = [p = bin.string()] {
      va::BrowserLookup in;
      in.path = p;
      in.env = [](std::string_view) { return std::nullopt; };
      in.exists = [](const fs::path& f) { return fs::exists(f); };
      in.home = "/nonexistent";
      return in;
    };
  }
};

std::string failure_of(halvo::testing::SteppedTime& time, va::DevToolsClient& c) {
  // The lambda is a temporary that lives until the end of this full expression, so the references
  // it captures stay valid while run drives the coroutine.
  return time.run([&]() -> net::awaitable<std::string> {
    try {
      co_await c.ensure_browser();
    } catch (const va::DevToolsError& e) {
      co_return e.what();
    }
    co_return "ready";
  }());
}

}  // namespace

// One client goes through both failures, which also shows that a failed lookup is not remembered:
// once the script exists, the next attempt starts it.
TEST(DevToolsLaunch, NoBrowserAndABrowserThatNeverAnswers) {
  LaunchFixture f;
  va::DevToolsClient client;
  f.lookup_in(client);
  halvo::testing::SteppedTime time(client.timings().sleep);
  EXPECT_EQ(failure_of(time, client),
            "Chrome not found. Install Google Chrome to use browser tools.\nWindows: "
            "https://www.google.com/chrome/\nLinux: sudo apt install google-chrome-stable");

  // A browser that starts and never speaks on its pipe: 15 s later the launch fails and the
  // process is gone.
  const fs::path pid_file = f.dir.path() / "pid";
  {
    // The scope closes the file before the launch, since Linux refuses to execute a file still
    // open for writing. The script's exec keeps the shell's process id, so the id it wrote is that
    // of the sleeping process.
    std::ofstream script(f.bin / "chromium");
    script << "#!/bin/sh\necho $$ > " << pid_file.string() << "\necho \"$@\" > "
           << (f.dir.path() / "args").string() << "\nexec sleep 600\n";
  }
  fs::permissions(f.bin / "chromium", fs::perms::owner_all);
  // The 15 s pass only once the browser has started (else it could be killed before it wrote).
  time.hold = [&] {
    // On an error file_size returns the largest value, which is above zero, hence the check of ec.
    // The script writes its id before its arguments, so a filled args file means the id is there
    // too.
    std::error_code ec;
    return fs::file_size(f.dir.path() / "args", ec) > 0 && !ec;
  };
  halvo::testing::LogCapture log;
  EXPECT_EQ(failure_of(time, client), "Chrome launched but CDP port not responding");
  EXPECT_NE(log.text().find("Chrome launched but CDP not responding after 15s"), std::string::npos);
  ASSERT_FALSE(time.begun().empty());
  EXPECT_EQ(time.begun().back(), std::chrono::seconds(15));
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  // An id of 0 would make kill address the test's own process group.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A zombie still does, so this passes only after
  // the child has also been reaped.
  EXPECT_TRUE(halvo::testing::run_io_until([&] { return ::kill(pid, 0) != 0; }));
  std::ifstream args_in(f.dir.path() / "args");
  std::string args((std::istreambuf_iterator<char>(args_in)), std::istreambuf_iterator<char>());
  const auto profile = (f.dir.path() / "data" / "chrome_cdp_profile").string();
  EXPECT_EQ(args, "--remote-debugging-pipe --user-data-dir=" + profile +
                      " --no-first-run --no-default-browser-check --headless=new about:blank\n");
  // Owner access alone: group and others get no rights on the profile.
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
}
