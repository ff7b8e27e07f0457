// The lifespan with a real data folder and database, a replaceable wall clock, a fake cloud
// and shortened intervals.
#include "main/lifespan.h"
#include "main/process_setup.h"

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/spawn.h"
#include "testing/stepped_time.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/agent/hooks.h"
#include "vexo/agent/test_support.h"
#include "vexo/hub/sessions.h"
#include "testing/stub_cloud.h"
#include "vexo/channels/messaging/registry.h"
#include "vexo/senses/switches.h"
#include "vexo/tools/subprocess_registry.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvo::testing::SteppedTime;
using test_support::FakeWallClock;
using test_support::LogCapture;
using test_support::run_io;
using llm::TokenRefreshResults;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The database engine is process-wide and keeps the data folder of its first use, so every
// test of this file shares one data folder.
const fs::path& shared_data_dir() {
  // The folder is made on the first call and removed only when the process ends, so the returned
  // reference stays valid for as long as tests run.
  static test_support::TempDir dir;
  return dir.path();
}

// Each call replaces the process-wide settings but keeps the same data folder. A case can
// therefore change its environment without moving the database away from the engine that already
// has it open.
config::Settings& install(config::EnvMap env = {}) {
  return test_support::install_test_settings(shared_data_dir() / "data", std::move(env));
}

// The tunnel's state as the cases give it.
struct TunnelState {
  bool task_alive = false;
  // Left empty for a task that ended without a failure; the watchdog then logs "exc=None".
  std::string task_failure;
  bool connected = false;
  // Without a value the tunnel has not been connected yet, and the watchdog reports it as
  // disconnected for 0 s.
  std::optional<std::chrono::system_clock::time_point> last_connected;
};

// Turns the wall-clock time point into seconds since the epoch as a double, the form the status
// carries. With no connection time, the field of the status keeps its default.
llm::TunnelStatus status_of(const TunnelState& t) {
  llm::TunnelStatus s;
  s.task_alive = t.task_alive;
  s.task_failure = t.task_failure;
  s.connected = t.connected;
  if (t.last_connected)
    s.last_connected = std::chrono::duration<double>(t.last_connected->time_since_epoch()).count();
  return s;
}

// What the fake cloud was asked to do.
struct CloudCalls {
  int load_tokens = 0;
  std::vector<bool> refreshes;  // the force flag of each refresh_all_tokens
  int tunnel_starts = 0;
  int tunnel_restarts = 0;
};

// Fixture for the tests that touch process-wide state: settings, timings, hook registry, sessions,
// scheduler and lifespan. SetUp starts from a clean state and TearDown puts it back. The fake
// cloud answers from the members below, so a test steers the account by assigning them and reads
// the effects from calls_.
class LifespanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install();
    // A copy, taken before the test shortens an interval or replaces the sleep. TearDown writes it
    // back so that the change doesn't reach the next test.
    saved_timings_ = lifespan_timings();
    get_hook_registry().clear();
    sessions().clear();
    reset_lifespan_for_tests();
  }
  void TearDown() override {
    // The background work has to end first: a loop still running could call into the script, the
    // sessions or the timings while the lines below reset them.
    reset_and_settle();
    // The functions in the script capture this fixture, which is destroyed after TearDown, so they
    // are dropped here.
    cloud_.script = {};
    lifespan_timings() = saved_timings_;
    get_hook_registry().clear();
    sessions().clear();
    scheduler().stop();
  }

  // Stops the deferred start-up and the loops, and lets them end.
  static void reset_and_settle() {
    // The reset by itself does not wait. The loop must then turn until the deferred task has ended
    // and the list of running loops is empty, since cancelled coroutines only unwind while it
    // runs.
    reset_lifespan_for_tests();
    ASSERT_TRUE(test_support::run_io_until([] { return !deferred_running() && running_loops().empty(); }));
  }

  // A signed-in account with a tunnel, whose state the test sets.
  void sign_in(bool with_tunnel = true) {
    // The functions read the members when they are called, so signed_in_, tunnel_ and the others
    // may be set after sign_in(). with_tunnel is the exception: it is captured by value and
    // changes only with another sign_in(). That call also replaces overrides a test has made of
    // these functions.
    auto& link = cloud_.script;
    link.is_configured = [] { return true; };
    link.is_signed_in = [this] { return signed_in_; };
    link.load_tokens_from_db = [this] { ++calls_.load_tokens; };
    link.refresh_all_tokens = [this](bool force) -> net::awaitable<TokenRefreshResults> {
      // Recorded before the failure is thrown, so a refresh that fails still shows in
      // calls_.refreshes with its force flag.
      calls_.refreshes.push_back(force);
      if (refresh_failure_) throw std::runtime_error("account service unreachable");
      co_return refresh_results_;
    };
    link.has_supabase_token = [this] { return has_token_; };
    link.tunnel_is_configured = [with_tunnel] { return with_tunnel; };
    link.start_tunnel = [this] { ++calls_.tunnel_starts; };
    link.restart_tunnel = [this] { ++calls_.tunnel_restarts; };
    link.tunnel_status = [this] { return status_of(tunnel_); };
    link.probe = [this](std::string, std::chrono::milliseconds) -> net::awaitable<bool> {
      // Counts down one per probe. With 2 the calls see 2, 1 and 0 and answer false, false, true;
      // after that the counter is negative and the answer stays true.
      const bool ok = probes_ok_after_ <= 0;
      --probes_ok_after_;
      co_return ok;
    };
  }

  llm::StubCloud cloud_;
  LifespanTimings saved_timings_;
  CloudCalls calls_;
  bool signed_in_ = true;
  bool has_token_ = true;
  bool refresh_failure_ = false;
  int probes_ok_after_ = 0;  // probes that fail before the first success
  // The order is oauth, then supabase: {true, false} is logged as {"oauth":true,"supabase":false}.
  TokenRefreshResults refresh_results_{true, true};
  // A live task without failure, connected, with no connection time recorded.
  TunnelState tunnel_{true, "", true, std::nullopt};
};

// ---- Critical path ----

TEST_F(LifespanTest, ADatabaseThatCannotBeCreatedLeavesTheStartupErrorFile) {
  const auto& s = config::settings();
  const fs::path db = s.DATA_DIR / "vexo.db";
  const fs::path error_file = s.DATA_DIR / "startup_error.txt";
  // The data folder is shared, so vexo.db must not exist as a file yet, or no directory can be
  // made in its place. That holds because this test is declared before the others that start up on
  // this folder, and tests run in declaration order by default.
  fs::create_directories(db);  // a directory where the database file should be

  LogCapture logs;
  EXPECT_ANY_THROW(startup_critical());
  const std::string text = test_support::read_file(error_file);
  // "<type>: <message>", an empty line, then the trace of the steps ending with the failed one.
  const auto first_break = text.find('\n');
  ASSERT_NE(first_break, std::string::npos) << text;
  const std::string head = text.substr(0, first_break);
  // The pattern must match the whole first line, and the type part admits no colon, so a name that
  // kept its namespace, such as "std::runtime_error: ...", would not pass.
  EXPECT_THAT(head, ::testing::MatchesRegex("[A-Za-z_]+: .+")) << text;
  EXPECT_EQ(text.substr(first_break, 2), "\n\n") << text;
  EXPECT_THAT(text, HasSubstr("  run_migration\n  init_db\n")) << text;
  // Ending with init_db shows that the trace stops at the step that failed and lists none after
  // it.
  EXPECT_THAT(text, ::testing::EndsWith("  init_db\n")) << text;
  EXPECT_TRUE(logs.contains("critical: Startup failed during DB/migration init: " + head)) << head;
  EXPECT_FALSE(logs.contains("Core init done"));

  // The next good start removes the file.
  fs::remove(db);
  // Forgets the lines of the failed start, so that the checks below can only be met by the second
  // one.
  logs.clear();
  startup_critical();
  EXPECT_FALSE(fs::exists(error_file));
  EXPECT_TRUE(fs::is_regular_file(db));
  EXPECT_TRUE(fs::is_directory(s.DOCUMENTS_DIR));
  EXPECT_TRUE(fs::is_directory(s.PROJECTS_DIR));
  EXPECT_TRUE(logs.contains("info: Starting Zarel v1.0.0"));
  EXPECT_TRUE(logs.contains("info: Core init done — serving requests, deferring remaining init"));
}

// Critical start-up with different environments. A missing account configuration skips the token
// load, and a failing load is only a warning: the count is 1 in that case and the core start still
// completes.
TEST_F(LifespanTest, StartupLogsTheConfigurationAndLoadsTokensWhenConfigured) {
  struct Case {
    const char* name;
    config::EnvMap env;
    bool configured;
    bool tokens_fail;
    int loads;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  // Expected only when a key is present and development mode is off; the other cases list it as
  // absent, or leave it unchecked.
  const std::string ignored =
      "warning: OPENAI_API_KEY present in prod env — IGNORED for privacy. Vision and embedding "
      "calls route through the Orbek openai-proxy.";
  const Case cases[] = {
      {"production with a key",
       {{"OPENAI_API_KEY", "sk-x"}, {"HALVO_PHONE_PROXY_URL", ""}},
       true, false, 1,
       {"HALVO_PHONE_PROXY_URL=empty, HALVO_SUPABASE_URL=set, OPENAI_API_KEY=set, env_file=none",
        "Config: HALVO_PHONE_DEV_MODE=false, HALVO_BACKEND_URL=", ignored},
       {}},
      {"development with a key",
       {{"OPENAI_API_KEY", "sk-x"}, {"HALVO_PHONE_DEV_MODE", "true"}},
       true, false, 1,
       {"Config: HALVO_PHONE_DEV_MODE=true, "},
       {ignored}},
      {"not configured", {}, false, false, 0, {"OPENAI_API_KEY=empty"}, {ignored}},
      {"unreadable tokens", {}, true, true, 1,
       {"warning: Could not load Halvo auth tokens: token rows unreadable",
        "info: Core init done"},
       {}},
  };
  for (const auto& c : cases) {
    install(c.env);
    sign_in();
    int loads = 0;
    // These two overrides must follow sign_in(), which assigns the same functions. The count is
    // local to the case, so it starts at 0 each time.
    cloud_.script.is_configured = [&] { return c.configured; };
    cloud_.script.load_tokens_from_db = [&] {
      ++loads;
      if (c.tokens_fail) throw std::runtime_error("token rows unreadable");
    };
    LogCapture logs;
    startup_critical();
    EXPECT_EQ(loads, c.loads) << c.name;
    for (const auto& line : c.expected) EXPECT_TRUE(logs.contains(line)) << c.name << ": " << line;
    for (const auto& line : c.absent) EXPECT_FALSE(logs.contains(line)) << c.name << ": " << line;
  }
}

TEST(StartupErrorText, NamesTheTypeWithoutNamespaces) {
  const std::runtime_error plain("disk full");
  EXPECT_EQ(exception_type_name(plain), "runtime_error");
  // This type sits in a nested namespace, std::filesystem, so the name must be cut after the last
  // qualifier and not after the first.
  const fs::filesystem_error fserr("cannot create", std::make_error_code(std::errc::io_error));
  EXPECT_EQ(exception_type_name(fserr), "filesystem_error");
  EXPECT_EQ(startup_error_text(plain, {"ensure_data_directories", "init_db"}),
            "runtime_error: disk full\n\n"
            "Trace (critical start-up steps; the last one failed):\n"
            "  ensure_data_directories\n"
            "  init_db\n");
}

// ---- PATH ----

TEST(EnrichPath, PutsTheMissingExistingFoldersFirst) {
  // Builds a home with one installed node version and a .local/bin, because path_candidates is
  // given both the home and the nvm folder to look in.
  test_support::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path nvm = home / ".nvm";
  const fs::path node_bin = nvm / "versions" / "node" / "v20.11.1" / "bin";
  fs::create_directories(node_bin);
  fs::create_directories(home / ".local" / "bin");

  struct Case {
    const char* alias;  // nullptr: no alias file
    bool with_node;
  };
  // The alias is trimmed and gets its "v" when it lacks one: "v20.11.1\n" and " 20.11.1 " both
  // lead to versions/node/v20.11.1/bin. "18" does not match the installed version, so, as without
  // an alias file, the node folder does not come first.
  for (const Case c : {Case{"v20.11.1\n", true}, Case{" 20.11.1 ", true}, Case{"18", false},
                       Case{nullptr, false}}) {
    // Removes what the previous case wrote. Removing a file that isn't there is no error, which
    // the first round relies on.
    fs::remove(nvm / "alias" / "default");
    if (c.alias) test_support::write_file(nvm / "alias" / "default", c.alias);
    const auto cands = path_candidates(home.string(), nvm.string());
    ASSERT_FALSE(cands.empty());
    EXPECT_EQ(cands.front() == node_bin, c.with_node) << (c.alias ? c.alias : "none");
    EXPECT_EQ(cands.back(), home / ".local" / "bin");
  }

  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const fs::path missing = dir.path() / "missing";
  // Worked through: a exists and is new, so it goes in front; missing is not on disk and is
  // dropped; b is already in the PATH and stays where it was; the second a is a duplicate. The
  // result is a:/usr/bin:b.
  EXPECT_EQ(enriched_path("/usr/bin:" + b.string(), {a, missing, b, a}),
            a.string() + ":/usr/bin:" + b.string());
  // An empty PATH must not leave a separator at the end, because an empty entry in a PATH stands
  // for the current directory.
  EXPECT_EQ(enriched_path("", {a, b}), a.string() + ":" + b.string());
  EXPECT_EQ(enriched_path("/usr/bin", {missing}), "/usr/bin");
}

// ---- Deferred start-up ----

std::vector<std::string> entered_steps(const LogCapture& logs) {
  // Collects the step names from the debug lines written on entry, in log order. A step shows up
  // here even if it then fails or decides to do nothing.
  std::vector<std::string> out;
  const std::string prefix = "debug: deferred[step]: enter ";
  for (const auto& l : logs.lines()) {
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

// The exact order deferred_steps() must give. Adding, moving or renaming a step means changing
// this list too, and the order matters: an unguarded step that fails keeps the ones after it from
// starting.
const std::vector<std::string> kStepNames = {
    "snapshots",          "mcp",                "supabase_jwt_refresh", "worker_settings",
    "integration_tools",  "hooks",              "messaging_channels", "scheduler_start",      "document_indexer",
    "audio_cleanup_loop", "sensory_injection",  "vital_signs_loop",     "wake_word_summary",
    "telegram_polling",   "discord_gateway",    "bluebubbles_webhook",  "orbek_tunnel",
    "tunnel_watchdog",    "token_refresh_loop", "wake_detection_loop",  "tool_output_cleanup",
    "session_cleanup_loop"};

TEST_F(LifespanTest, DeferredStartupRunsItsStepsInOrderAndStartsTheLoops) {
  struct Case {
    const char* name;
    bool configured;
    std::vector<std::string> loops;
  };
  const Case cases[] = {
      {"configured", true,
       {"audio_cleanup", "session_cleanup", "token_refresh", "tunnel_watchdog", "vital_signs",
        "wake_detection"}},
      // Without HALVO_CLIENT_ID the three account loops stay off; the session clean-up runs.
      {"not configured", false, {"audio_cleanup", "session_cleanup", "vital_signs"}},
  };
  for (const auto& c : cases) {
    // The loops started by the previous case outlive run_deferred(), so they are stopped before
    // the next case counts its own.
    reset_and_settle();
    get_hook_registry().clear();
    sign_in();
    cloud_.script.is_configured = [&] { return c.configured; };
    LogCapture logs;
    run_io(run_deferred(deferred_steps()));
    // The same list is expected in both cases: without an account configuration the loop steps are
    // still entered, but start no loop.
    EXPECT_EQ(entered_steps(logs), kStepNames) << c.name;
    EXPECT_TRUE(logs.contains("info: Deferred initialization complete")) << c.name;
    EXPECT_TRUE(logs.contains("info: Hook: startup complete at ")) << c.name;
    EXPECT_TRUE(scheduler().running()) << c.name;
    std::vector<std::string> ids;
    for (const auto& c : messaging::get_channel_registry().list_all())
      ids.emplace_back(c.as_object().at("channel_id").as_string());
    EXPECT_THAT(ids, ElementsAre("telegram", "sms", "email", "discord", "imessage"));
    // One start even when is_configured() is false, because the tunnel depends on its own
    // configuration, the sign-in and the token, which sign_in() provides in both cases.
    EXPECT_EQ(calls_.tunnel_starts, 1) << c.name;
    // An exact comparison, order included: the names are expected alphabetically and not in the
    // order the loops were started.
    EXPECT_THAT(running_loops(), ElementsAreArray(c.loops)) << c.name;
    // calls_ belongs to the fixture, so without this the tunnel start of the first case would be
    // counted again in the second.
    calls_ = {};
  }
}

// Tells whether a pause of exactly d is pending, not whose pause it is. Tests use it to be sure a
// loop has reached its sleep before they move time on.
bool waits_for(const SteppedTime& time, std::chrono::steady_clock::duration d) {
  const auto p = time.pending();
  return std::find(p.begin(), p.end(), d) != p.end();
}

TEST_F(LifespanTest, TheSessionCleanupLoopRunsAtItsInterval) {
  SteppedTime time(lifespan_timings().sleep);
  FakeWallClock clock;
  // Created before the clock moves, so the session is 25 hours old when the loop first looks at
  // it.
  const auto [id, ctx] = get_or_create_session();
  clock.advance(25h);
  run_io(run_deferred(deferred_steps()));
  // The loop waits a whole interval before its first cycle.
  const auto interval = lifespan_timings().session_cleanup_interval;
  // Time may only be advanced once the loop is in its pause; an earlier advance would be over
  // before the pause began, and the loop would wait a full interval more.
  ASSERT_TRUE(test_support::run_io_until([&] { return waits_for(time, interval); }));
  // One millisecond short of the interval the session must still be there; the last millisecond
  // then completes the pause and lets the cycle run.
  time.advance(interval - 1ms);
  EXPECT_TRUE(sessions().contains(id));
  time.advance(1ms);
  EXPECT_TRUE(test_support::run_io_until([&] { return !sessions().contains(id); }));
}

// Breaks one step per case. A guarded step turns the failure into its own warning and the start
// goes on to the last step; an unguarded one ends the start, and the error is logged by the task
// that runs it.
TEST_F(LifespanTest, AFailingStepIsSkippedWhenGuardedAndEndsTheStartOtherwise) {
  struct Case {
    const char* step;
    const char* logged;           // the line its failure gives
    const char* last_entered;     // the last step that starts
  };
  const Case cases[] = {
      {"snapshots", "warning: Snapshot manager initialization skipped: broken", "session_cleanup_loop"},
      {"mcp", "warning: MCP initialization skipped: broken", "session_cleanup_loop"},
      {"document_indexer", "warning: Document indexer start failed: broken", "session_cleanup_loop"},
      {"tool_output_cleanup", "warning: Tool output cleanup failed: broken", "session_cleanup_loop"},
      // Unguarded: nothing after it starts, and the failure reaches the task's error log.
      {"hooks", "error: Task deferred_init failed: runtime_error: broken", "hooks"},
      {"orbek_tunnel", "error: Task deferred_init failed: runtime_error: broken", "orbek_tunnel"},
  };
  for (const auto& c : cases) {
    reset_and_settle();
    get_hook_registry().clear();
    // A case that got through leaves the scheduler running. It must be stopped here, or the check
    // in the "hooks" case would see the scheduler of an earlier case.
    scheduler().stop();
    sign_in();
    auto steps = deferred_steps();
    for (auto& s : steps) {
      // Only the body is replaced. The step keeps its name and its guard, which are what the case
      // is about.
      if (s.name == c.step) {
        s.run = []() -> net::awaitable<void> {
          throw std::runtime_error("broken");
          // Never reached, but it makes the lambda a coroutine. The failure then arises when the
          // step is awaited, as in a real step, and not in the call that creates it.
          co_return;
        };
      }
    }
    LogCapture logs;
    // Started as a task and not through run_deferred(), because the "Task deferred_init failed"
    // line comes from the task.
    start_deferred(std::move(steps));
    EXPECT_TRUE(test_support::run_io_until([] { return !deferred_running(); })) << c.step;
    EXPECT_TRUE(logs.contains(c.logged)) << c.step;
    const auto entered = entered_steps(logs);
    ASSERT_FALSE(entered.empty()) << c.step;
    EXPECT_EQ(entered.back(), c.last_entered) << c.step;
    // Reaching the last step means that the whole list ran, and only then may the completion line
    // appear.
    const bool completed = std::string(c.last_entered) == "session_cleanup_loop";
    EXPECT_EQ(logs.contains("Deferred initialization complete"), completed) << c.step;
    if (std::string(c.step) == "hooks") {
      // Stopped before the messaging adapters, the scheduler and the tunnel.
      EXPECT_FALSE(scheduler().running());
      EXPECT_EQ(calls_.tunnel_starts, 0);
    }
    calls_ = {};
  }
}

// The first three cases each take away one condition and expect a log line of their own and no
// start. The last has all three conditions; its null line means that the log is not checked.
TEST_F(LifespanTest, TunnelStartNeedsAConfiguredTunnelASignedInUserAndAToken) {
  struct Case {
    bool configured, signed_in, token;
    const char* line;
    int starts;
  };
  const Case cases[] = {
      {false, true, true, "info: Orbek tunnel disabled — ORBEK_TUNNEL_URL not set", 0},
      {true, false, true,
       "warning: Orbek tunnel skipped — Halvo not authenticated (will start after login)", 0},
      {true, true, false,
       "warning: Orbek tunnel skipped — no Supabase token (will start after re-auth)", 0},
      {true, true, true, nullptr, 1},
  };
  for (const auto& c : cases) {
    sign_in(c.configured);
    signed_in_ = c.signed_in;
    has_token_ = c.token;
    calls_ = {};
    LogCapture logs;
    start_tunnel_if_ready();
    EXPECT_EQ(calls_.tunnel_starts, c.starts);
    if (c.line) {
      EXPECT_TRUE(logs.contains(c.line)) << c.line;
    }
  }
}

TEST(BlueBubbles, WebhookAddress) {
  test_support::TempDir dir;
  struct Case {
    config::EnvMap env;
    std::string address;
  };
  // base64url(HMAC-SHA256("pw", "bluebubbles-inbound")).
  const std::string key = "XwcK74lQv5KF8h-ldC_UJL2FxB480_BHtaAG1hYJTDI";
  // Without a public address the URL is built from localhost and the backend port. With one, that
  // address is used instead and both of its trailing slashes are removed, so the path is not
  // preceded by extra ones.
  const Case cases[] = {
      {{{"BACKEND_PORT", "18741"}, {"BLUEBUBBLES_PASSWORD", "pw"}},
       "http://localhost:18741/bluebubbles/inbound?key=" + key},
      {{{"BACKEND_PUBLIC_URL", "https://me.example.net//"}, {"BLUEBUBBLES_PASSWORD", "pw"}},
       "https://me.example.net/bluebubbles/inbound?key=" + key},
  };
  for (const auto& c : cases) {
    test_support::install_test_settings(dir.path() / "data", c.env);
    EXPECT_EQ(bluebubbles_webhook_address(), c.address);
  }
}

// The time is read once and passed in, so the ages are exact: 8 days is past the limit and 6 days
// is not. The clean-up doesn't descend into folders and leaves folders and symbolic links alone,
// whatever their age.
TEST(ToolOutputCleanup, DeletesPlainFilesOlderThanSevenDays) {
  test_support::TempDir dir;
  const fs::path out = dir.path() / "tool_output";
  const auto now = std::chrono::system_clock::now();
  const auto aged = [&](const fs::path& p, std::chrono::hours age) {
    // File times use their own clock, so the system time is converted before it is stored.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(now - age));
  };
  test_support::write_file(out / "old.txt", "x");
  test_support::write_file(out / "recent.txt", "x");
  test_support::write_file(out / "sub" / "old.txt", "x");
  aged(out / "old.txt", 24h * 8);
  aged(out / "recent.txt", 24h * 6);
  aged(out / "sub" / "old.txt", 24h * 8);
  // Comes after the file inside was written, since creating an entry renews the modification time
  // of its folder.
  aged(out / "sub", 24h * 8);
  fs::create_symlink(out / "recent.txt", out / "link");

  LogCapture logs;
  EXPECT_EQ(cleanup_tool_outputs(out, now), 1);
  EXPECT_FALSE(fs::exists(out / "old.txt"));
  EXPECT_TRUE(fs::exists(out / "recent.txt"));
  EXPECT_TRUE(fs::exists(out / "sub" / "old.txt"));
  EXPECT_TRUE(fs::is_symlink(out / "link"));
  EXPECT_TRUE(logs.contains("debug: Cleaned up old tool output: old.txt"));
  EXPECT_EQ(cleanup_tool_outputs(dir.path() / "absent", now), 0);
}

// ---- Loops ----

TEST_F(LifespanTest, WakeDetectionRecoversAfterAGapOf45SecondsOrMore) {
  using Pauses = std::vector<std::chrono::steady_clock::duration>;
  struct Case {
    const char* name;
    std::chrono::seconds gap;
    bool signed_in;
    int failed_probes;
    TokenRefreshResults results;
    bool token;
    std::vector<bool> refreshes;
    Pauses pauses;  // before each attempt
    std::vector<std::string> lines;
    int tunnel_restarts;
  };
  // The limit is 45 s, as 44 s does nothing. Each attempt pauses first, 3 s and then double the
  // last. With two failed probes, attempts 1 and 2 stop before refreshing and attempt 3 refreshes,
  // hence three pauses and one refresh. A partial refresh counts as a failed attempt, so four are
  // made. The tunnel restart afterwards depends on the token and not on the recovery: it happens
  // after four partial refreshes, but not after a success without a token.
  const Case cases[] = {
      {"44 s: no sleep", 44s, true, 0, {true, true}, true, {}, {}, {}, 0},
      {"50 s signed out", 50s, false, 0, {true, true}, true, {}, {}, {}, 0},
      {"50 s", 50s, true, 0, {true, true}, true, {true}, {3s},
       {"info: Wake detected (50s gap), starting recovery",
        "info: Wake recovery succeeded on attempt 1", "info: Tunnel restarted after wake"},
       1},
      {"network late", 45s, true, 2, {true, true}, false, {true}, {3s, 6s, 12s},
       {"info: Network not ready (attempt 1/4), retrying in 6s",
        "info: Network not ready (attempt 2/4), retrying in 12s",
        "info: Wake recovery succeeded on attempt 3",
        "warning: Tunnel NOT restarted — no Supabase token available. Re-login required to "
        "restore tunnel."},
       0},
      {"partial refreshes", 60s, true, 0, {true, false}, true, {true, true, true, true},
       {3s, 6s, 12s, 24s},
       {R"(warning: Wake refresh partial on attempt 4: {"oauth":true,"supabase":false})",
        "error: Wake recovery failed after all retries", "info: Tunnel restarted after wake"},
       1},
  };
  for (const auto& c : cases) {
    // New for each case, so begun() lists only the pauses of that case, and no real time is spent
    // on them.
    SteppedTime time(lifespan_timings().sleep);
    FakeWallClock clock;
    sign_in();
    signed_in_ = c.signed_in;
    probes_ok_after_ = c.failed_probes;
    refresh_results_ = c.results;
    has_token_ = c.token;
    calls_ = {};
    // The gap is measured from the detector's construction, so it has to be made under the fake
    // clock and before the clock is advanced.
    WakeDetector detector;
    clock.advance(c.gap);
    LogCapture logs;
    time.run(detector.cycle());
    EXPECT_EQ(calls_.refreshes, c.refreshes) << c.name;
    EXPECT_EQ(time.begun(), c.pauses) << c.name;
    for (const auto& l : c.lines) EXPECT_TRUE(logs.contains(l)) << c.name << ": " << l;
    if (c.lines.empty()) {
      EXPECT_FALSE(logs.contains("Wake detected")) << c.name;
    }
    EXPECT_EQ(calls_.tunnel_restarts, c.tunnel_restarts) << c.name;
  }
}

TEST_F(LifespanTest, TokenRefreshIsForcedAfterAClockJump) {
  struct Case {
    const char* name;
    std::chrono::seconds gap;
    bool signed_in;
    bool fail;
    TokenRefreshResults results;
    std::vector<bool> refreshes;
    const char* line;  // nullptr: nothing logged
  };
  // 590 s since the last cycle gives an ordinary refresh, 700 s a forced one. Signed out, no
  // refresh is made even after a jump. In the "failure" case the results are unused, because the
  // call throws after its flag was recorded.
  const Case cases[] = {
      {"590 s", 590s, true, false, {true, true}, {false}, nullptr},
      {"700 s", 700s, true, false, {true, true}, {true},
       "info: Clock jump detected (700s elapsed), forcing token refresh"},
      {"signed out", 700s, false, false, {true, true}, {}, nullptr},
      {"partial", 300s, true, false, {false, true}, {false},
       R"(warning: Token refresh partial: {"oauth":false,"supabase":true})"},
      {"failure", 300s, true, true, {}, {false},
       "warning: Token refresh loop error: account service unreachable"},
  };
  for (const auto& c : cases) {
    FakeWallClock clock;
    sign_in();
    signed_in_ = c.signed_in;
    refresh_failure_ = c.fail;
    refresh_results_ = c.results;
    calls_ = {};
    // Made before the clock moves, so that the advance is the elapsed time the cycle sees.
    TokenRefresher refresher;
    clock.advance(c.gap);
    LogCapture logs;
    // The cycle is run without its loop, so the lines checked here, the one for the failure
    // included, come from the cycle itself.
    run_io(refresher.cycle());
    EXPECT_EQ(calls_.refreshes, c.refreshes) << c.name;
    if (c.line) {
      EXPECT_TRUE(logs.contains(c.line)) << c.name;
    } else {
      EXPECT_THAT(logs.lines(), IsEmpty()) << c.name;
    }
  }
}

TEST_F(LifespanTest, TunnelWatchdogRestartsADeadOrLongDisconnectedTunnel) {
  struct Case {
    const char* name;
    bool signed_in;
    TunnelState state;
    std::optional<std::chrono::seconds> connected_ago;
    int starts, restarts;
    std::vector<bool> refreshes;
    std::vector<std::string> lines;
  };
  // A dead task is started again at once, even at 400 s, without a refresh or a forced restart. A
  // live but disconnected task gets five minutes: 200 s is only logged, while 301 s brings a
  // forced token refresh and a restart. A tunnel that has not been connected counts as 0 s, so its
  // age alone does not trigger a restart.
  const Case cases[] = {
      {"connected", true, {true, "", true, {}}, 10s, 0, 0, {}, {}},
      {"signed out", false, {false, "", false, {}}, std::nullopt, 0, 0, {}, {}},
      {"dead task", true, {false, "ConnectionClosed: 1006", false, {}}, 400s, 1, 0, {},
       {"warning: Tunnel watchdog: task is dead (exc=ConnectionClosed: 1006), restarting"}},
      {"dead task without failure", true, {false, "", false, {}}, std::nullopt, 1, 0, {},
       {"warning: Tunnel watchdog: task is dead (exc=None), restarting"}},
      {"never connected", true, {true, "", false, {}}, std::nullopt, 0, 0, {},
       {"info: Tunnel watchdog: not connected, disconnected_for=0s task_alive=True"}},
      {"disconnected 200 s", true, {true, "", false, {}}, 200s, 0, 0, {},
       {"info: Tunnel watchdog: not connected, disconnected_for=200s task_alive=True"}},
      {"disconnected 301 s", true, {true, "", false, {}}, 301s, 0, 1, {true},
       {"info: Tunnel watchdog: not connected, disconnected_for=301s task_alive=True",
        "warning: Tunnel watchdog: not connected for >5min, force-restarting"}},
  };
  for (const auto& c : cases) {
    FakeWallClock clock;
    sign_in();
    signed_in_ = c.signed_in;
    tunnel_ = c.state;
    // Counted back from the fake clock, which stands still, so the log shows exactly 200 s or 301
    // s.
    if (c.connected_ago) tunnel_.last_connected = clock.now() - *c.connected_ago;
    calls_ = {};
    LogCapture logs;
    run_io(tunnel_watchdog_cycle());
    EXPECT_EQ(calls_.tunnel_starts, c.starts) << c.name;
    EXPECT_EQ(calls_.tunnel_restarts, c.restarts) << c.name;
    EXPECT_EQ(calls_.refreshes, c.refreshes) << c.name;
    for (const auto& l : c.lines) EXPECT_TRUE(logs.contains(l)) << c.name << ": " << l;
    if (c.lines.empty()) {
      EXPECT_THAT(logs.lines(), IsEmpty()) << c.name;
    }
  }
}

TEST_F(LifespanTest, AFailingCycleIsLoggedAndTheLoopGoesOn) {
  // Must be in place before the deferred start-up, so that the loops take their pauses from it and
  // move only when the test advances time.
  SteppedTime time(lifespan_timings().sleep);
  sign_in();
  refresh_failure_ = true;
  cloud_.script.is_configured = [] { return true; };
  LogCapture logs;
  run_io(run_deferred(deferred_steps()));
  const auto interval = lifespan_timings().token_refresh_interval;
  const auto failures = [&] {
    return logs.count("warning: Token refresh loop error: account service unreachable");
  };
  ASSERT_TRUE(test_support::run_io_until([&] { return waits_for(time, interval); }));
  // Still none, although refreshing already fails: the loop pauses for an interval before its
  // first cycle.
  EXPECT_EQ(failures(), 0u);
  // One failing cycle at the end of each interval; the loop then waits the next one.
  for (std::size_t cycles = 1; cycles <= 2; ++cycles) {
    // Both conditions matter below: the count shows that the cycle has failed once more, and the
    // pending pause shows that the loop survived it and is ready for the next advance.
    time.advance(interval);
    EXPECT_TRUE(test_support::run_io_until(
        [&] { return failures() == cycles && waits_for(time, interval); }))
        << cycles;
  }
  EXPECT_THAT(running_loops(), ::testing::Contains("token_refresh"));
}

// ---- Shutdown and signals ----

TEST_F(LifespanTest, ShutdownRunsItsStepsWithinItsBudget) {
  // Keeps the test short. Of these 1000 ms the hooks are expected to get 100 ms, as the timeout
  // line checked below says.
  lifespan_timings().shutdown_budget = 1000ms;
  sign_in();
  bool tunnel_cancelled = false;
  cloud_.script.stop_tunnel = [&] { tunnel_cancelled = true; };
  // A deferred start-up still running, a shutdown hook that never ends, a tracked child.
  int started = 0;  // the stuck step and the background turn, once they run
  start_deferred({{"stuck", "", [&started]() -> net::awaitable<void> {
                     ++started;
                     co_await net::sleep_for(1h);
                   }}});
  get_hook_registry().register_hook(HookEvent::SHUTDOWN, "endless",
                                    [](const HookPayload&) -> net::awaitable<void> {
                                      co_await net::sleep_for(1h);
                                    });
  scheduler().start();
  halvo::process::Spec sleeper;
  sleeper.argv = {"sleep", "30"};
  sleeper.env = halvo::process::Environment::current();
  sleeper.own_process_group = false;
  // The test is the parent of this process and has to collect it itself, which it does with
  // waitpid after the shutdown.
  const pid_t child = halvo::process::spawn(sleeper).pid;
  ASSERT_TRUE(tools::track(child, "execute_terminal", {"sleep", "30"}, "seq"));
  // A background turn in flight.
  bool turn_ended = false;
  // The references are parameters, not captures. The lambda is a temporary that is gone after this
  // statement, while the coroutine goes on; parameters are kept in the coroutine's own frame,
  // captures are not.
  start_background_task("background turn seq", [](int& started, bool& ended) -> net::awaitable<void> {
    // Its destructor runs when the coroutine unwinds, so turn_ended proves that the turn was
    // really ended and not merely dropped from the list.
    struct Guard {
      bool& ended;
      ~Guard() { ended = true; }
    } guard{ended};
    ++started;
    co_await net::sleep_for(1h);
  }(started, turn_ended));
  // Waits until the stuck step and the turn have both begun, so that the shutdown meets work in
  // progress and not tasks yet to start.
  ASSERT_TRUE(test_support::run_io_until([&] { return started == 2; }));
  ASSERT_TRUE(deferred_running());
  ASSERT_EQ(background_tasks().running().size(), 1u);

  LogCapture logs;
  run_io(shutdown());
  EXPECT_TRUE(turn_ended);
  EXPECT_TRUE(background_tasks().running().empty());
  EXPECT_FALSE(deferred_running());
  EXPECT_TRUE(logs.contains("warning: Shutdown hooks: timed out after 100 ms"));
  EXPECT_TRUE(tunnel_cancelled);
  EXPECT_FALSE(scheduler().running());
  EXPECT_TRUE(tools::list_active().empty());
  int status = 0;
  // Getting the child's own id back means that the shutdown ended the process without collecting
  // it. The status must then name a signal, as opposed to a sleep that ran out after its 30
  // seconds.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  const auto lines = logs.lines();
  // Gives the index of the first line containing the text, or lines.size() if there is none.
  const auto pos = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           lines.begin();
  };
  // Together these comparisons fix the order: hooks, tool servers, language servers, scheduler,
  // then the tracked children.
  EXPECT_LT(pos("Shutdown hooks"), pos("MCP: all servers disconnected"));
  EXPECT_LT(pos("MCP: all servers disconnected"), pos("LSP: all servers shut down"));
  EXPECT_LT(pos("LSP: all servers shut down"), pos("Scheduler stopped"));
  EXPECT_LT(pos("Scheduler stopped"), pos("kill_all: terminating 1 tracked subprocess(es)"));
  EXPECT_EQ(lines.back(), "info: Zarel shutdown complete");

  logs.clear();
  run_io(shutdown());  // once only
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(LifespanTest, SigtermIsLoggedAndHandedToTheProgram) {
  std::vector<int> received;
  install_crash_handlers([&](int n) { received.push_back(n); });
  LogCapture logs;
  ::raise(SIGTERM);
  // The callback is awaited by running the loop, because raise() returning does not mean that the
  // signal has been handed on yet.
  EXPECT_TRUE(test_support::run_io_until([&] { return !received.empty(); }));
  EXPECT_THAT(received, ElementsAre(SIGTERM));
  EXPECT_TRUE(logs.contains("critical: Received signal 15 (SIGTERM) — exiting"));
}

}  // namespace
}  // namespace vexo
