#include "supervisor/supervision.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "shell_state.h"
#include "supervisor/launch.h"
#include "supervisor/process_util.h"
#include "test_support.h"

namespace halvo::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Short intervals for this test process; read once, at the first use.
const int kShortIntervals = [] {
  ::setenv("HALVO_PHONE_TEST_INTERVALS",
           "ready_retry_pause=1,ready_connect_timeout=100,reclaim_term_wait=300,"
           "reclaim_kill_wait=50,reap_wait=300,kill_grace=200",
           1);
  // The value is unused; the initializer exists for its side effect. At namespace scope it runs
  // before the tests, so the variable is set before they first ask for an interval.
  return 0;
}();

// Returns 0 when no port in the range is free. The port is probed and not held, so it stays free
// just until something binds it.
uint16_t free_port() {
  // The process ID spreads the starting points of test processes running side by side: PID 12345
  // starts at 30000 + 2345 = 32345.
  for (uint16_t p = 30000 + static_cast<uint16_t>(::getpid() % 5000); p < 60000; ++p) {
    if (port_is_free(p)) return p;
  }
  return 0;
}

// Counts a zombie as gone, because it has ended even though its parent has not collected it. This
// lets a test wait for an exit without consuming the status that the supervisor is meant to read.
bool gone(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // search runs from the end. In "77 (sh) Z 1" the state letter is two characters after the last
  // parenthesis.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Polls up to 1000 times with 10 ms between, so about ten seconds before it gives up, plus the
// time the condition itself takes.
bool wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts the stand-in backend from `exe` on `port`; waits until it listens.
pid_t start_listener(const fs::path& exe, uint16_t port) {
  SpawnSpec spec;
  spec.program = exe;
  spec.env = {{"BACKEND_PORT", std::to_string(port)}};
  auto s = spawn_child(spec);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  if (!s) return -1;
  // A port that is no longer free is the sign that the child listens. Without this wait, a reclaim
  // could look at the port before there is a listener to find.
  EXPECT_TRUE(wait_until([&] { return !port_is_free(port); }));
  return s->pid;
}

// Blocks until the child ends, so the child must be dying already. The guard matters because
// waitpid reads -1, the failed-start value, as any child.
void reap(pid_t pid) {
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// Gives each test an empty process record and its own data folder, where the startup log is
// written.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    BACKEND_PROCESS.store(std::nullopt);
    BACKEND_RESOURCE_DIR.store(std::nullopt);
    BACKEND_APP_DATA_DIR.store(dir_.path());
  }
  void TearDown() override {
    BACKEND_PROCESS.store(std::nullopt);
    // The data folder goes away with the fixture, so the global must stop naming it.
    BACKEND_APP_DATA_DIR.store(std::nullopt);
    ::unsetenv(std::string(kBackendBinEnv).c_str());
  }
  std::string log() { return read_file(dir_ / "backend-startup.log"); }
  TempDir dir_;
};

TEST_F(Supervisor, TokenIsTwoVersion4UuidsAndStable) {
  std::string a = ensure_backend_token();
  std::string b = ensure_backend_token();
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Eight and four digits come before a UUID's third group, so index 12 holds the version. The
  // second UUID starts at index 32.
  EXPECT_EQ(a[12], '4');
  EXPECT_EQ(a[32 + 12], '4');
  // The variant's top two bits are 10, which leaves 8, 9, a or b for this digit.
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
  EXPECT_NE(std::string("89ab").find(a[32 + 16]), std::string::npos);
}

TEST_F(Supervisor, ParsePidList) {
  // The second argument is a PID to leave out, here 34. The repeated 12 appears once, and "abc",
  // "-5", "0" and "7x" are dropped because they are not whole positive numbers.
  EXPECT_EQ(parse_pid_list("12\n\n 34\t12\nabc -5 0 7x 56\n", 34), (std::vector<pid_t>{12, 56}));
  EXPECT_TRUE(parse_pid_list("", 1).empty());
}

TEST_F(Supervisor, ReclaimOnFreePortSaysNothing) {
  uint16_t port = free_port();
  ::testing::internal::CaptureStderr();
  reclaim_port(port);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Supervisor, ReclaimEndsOnlyThisProgramsBackend) {
  uint16_t port = free_port();
  ::setenv(std::string(kBackendBinEnv).c_str(), HALVO_STANDIN_BIN, 1);
  // The environment variable set above names this same executable, which is what makes the
  // listener count as this program's own.
  pid_t ours = start_listener(HALVO_STANDIN_BIN, port);
  ::testing::internal::CaptureStderr();
  reclaim_port(port);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[HalvoPhone] Port " + std::to_string(port) +
                     " is occupied — reclaiming from stale process"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[HalvoPhone] Killing stale process PID " + std::to_string(ours) +
                     " on port " + std::to_string(port)),
            std::string::npos)
      << err;
  // Collecting the child first makes the port check reliable: once it has ended, its listening
  // socket is closed. If the reclaim already collected it, waitpid fails at once and does no harm.
  reap(ours);
  EXPECT_TRUE(port_is_free(port));

  // Another program on the port (a copy of the executable is another program) is left alone.
  TempDir other;
  fs::copy_file(HALVO_STANDIN_BIN, other / "foreign");
  fs::permissions(other / "foreign", fs::perms::owner_all);
  pid_t foreign = start_listener(other / "foreign", port);
  ::testing::internal::CaptureStderr();
  reclaim_port(port);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PID " + std::to_string(foreign) + " listens on port " + std::to_string(port) +
                     " but is not this program's backend"),
            std::string::npos)
      << err;
  // Both the process and its listener must have survived, so a message alone would not pass.
  EXPECT_FALSE(gone(foreign));
  EXPECT_FALSE(port_is_free(port));
  ::kill(foreign, SIGKILL);
  reap(foreign);
}

TEST_F(Supervisor, ReclaimSkipsWhileABackendIsTracked) {
  uint16_t port = free_port();
  ::setenv(std::string(kBackendBinEnv).c_str(), HALVO_STANDIN_BIN, 1);
  pid_t pid = start_listener(HALVO_STANDIN_BIN, port);
  // The executable would qualify for reclaiming; this record is the one thing that protects it.
  BACKEND_PROCESS.store(pid);
  ::testing::internal::CaptureStderr();
  reclaim_port(port);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[HalvoPhone] reclaim_port(" + std::to_string(port) +
                ") skipped — backend is already tracked by this instance\n");
  EXPECT_FALSE(gone(pid));
  ::kill(pid, SIGKILL);
  reap(pid);
}

TEST_F(Supervisor, OrphanReapEndsOurListenerBeforeALaunch) {
  uint16_t port = free_port();
  pid_t pid = start_listener(HALVO_STANDIN_BIN, port);
  ::testing::internal::CaptureStderr();
  // The executables that count as ours are passed in directly here, so this test sets no
  // environment variable.
  reap_orphans(port, {HALVO_STANDIN_BIN});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[HalvoPhone] Reaping orphan process " + std::to_string(pid) + " on port " +
                     std::to_string(port)),
            std::string::npos)
      << err;
  reap(pid);
  EXPECT_TRUE(port_is_free(port));
}

TEST_F(Supervisor, WaitForBackendLinesOnAFailedWait) {
  uint16_t port = free_port();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(wait_for_backend(port));
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string want;
  // Of the 60 attempts, every tenth is announced, counting from the first; a line for each would
  // flood the log.
  for (int a : {1, 11, 21, 31, 41, 51}) {
    want += "[HalvoPhone] Waiting for backend... (attempt " + std::to_string(a) + ")\n";
  }
  // The text is fixed: 60 attempts with the default 500 ms pause make 30 s, though the test pause
  // is 1 ms.
  want += "[HalvoPhone] Backend failed to start after 30s\n";
  EXPECT_EQ(err, want);
}

TEST_F(Supervisor, WaitForBackendReadyLine) {
  uint16_t port = free_port();
  pid_t pid = start_listener(HALVO_STANDIN_BIN, port);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(wait_for_backend(port));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[HalvoPhone] Backend ready on port " + std::to_string(port) + " (attempt 1)\n");
  ::kill(pid, SIGKILL);
  reap(pid);
}

pid_t spawn_sh(const std::string& script) {
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  auto s = spawn_child(spec);
  EXPECT_TRUE(s);
  return s ? s->pid : -1;
}

TEST_F(Supervisor, AliveProbeReportsExitCodeAndSignalOnce) {
  pid_t pid = spawn_sh("exit 1");
  BACKEND_PROCESS.store(pid);
  // Waits with gone() and not reap(), because is_backend_alive() must still find the exit status
  // to report it.
  ASSERT_TRUE(wait_until([&] { return gone(pid); }));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(is_backend_alive());
  EXPECT_FALSE(is_backend_alive());  // already collected: silent
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[HalvoPhone] Watchdog: backend PID " + std::to_string(pid) + " exited with code 1\n");
  EXPECT_EQ(BACKEND_PROCESS.load(), pid);  // still tracked
  EXPECT_NE(log().find("[Watchdog] Backend PID " + std::to_string(pid) + " exited with code 1\n"),
            std::string::npos);

  // With exec the sleep replaces the shell and keeps its PID, so the signal below hits the sleeper
  // itself.
  pid_t sleeper = spawn_sh("exec sleep 30");
  BACKEND_PROCESS.store(sleeper);
  EXPECT_TRUE(is_backend_alive());
  ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return gone(sleeper); }));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(is_backend_alive());
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[HalvoPhone] Watchdog: backend PID " + std::to_string(sleeper) + " killed by signal 9\n");
  BACKEND_PROCESS.store(std::nullopt);
  EXPECT_FALSE(is_backend_alive());
}

TEST_F(Supervisor, KillEndsTheWholeProcessGroupAndForgetsIt) {
  TempDir tmp;
  std::string pidfile = (tmp / "child.pid").native();
  // The backend starts a helper in its own group and ignores SIGTERM, so SIGKILL must come.
  pid_t pid = spawn_sh("trap '' TERM; sleep 30 & echo $! > " + pidfile + "; wait");
  // The file is filled after the helper has started, so a non-empty file means that its PID can be
  // read.
  ASSERT_TRUE(wait_until([&] { return !read_file(pidfile).empty(); }));
  pid_t helper = std::atoi(read_file(pidfile).c_str());
  BACKEND_PROCESS.store(pid);
  ::testing::internal::CaptureStderr();
  kill_backend_for("app-exit");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[HalvoPhone] Killing backend (PID: " + std::to_string(pid) + ") reason=app-exit\n");
  EXPECT_FALSE(BACKEND_PROCESS.load());
  EXPECT_NE(
      log().find("[Watchdog] Killing backend PID " + std::to_string(pid) + " reason=app-exit\n"),
      std::string::npos);
  int status = 0;
  // Expects the leader to be still uncollected after the SIGKILL, so its status can be read here.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The helper is a grandchild, which waitpid cannot collect, so its end is watched through /proc.
  // It inherited the ignored SIGTERM and shows that SIGKILL reached the group.
  EXPECT_TRUE(wait_until([&] { return gone(helper); }));

  // Nothing tracked: nothing printed.
  ::testing::internal::CaptureStderr();
  kill_backend_for("app-exit");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Supervisor, SpawnedChildLeadsItsOwnGroupAndDiesWithItsThread) {
  pid_t pid = -1;
  // On Linux the parent-death signal follows the thread that created the child, not the whole
  // process. This is why a thread that starts a backend has to stay alive.
  std::thread([&] { pid = spawn_sh("exec sleep 30"); }).join();
  ASSERT_GT(pid, 0);
  // The thread that started it has ended: the parent-death signal ends the child.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  pid_t leader = spawn_sh("exec sleep 30");
  // The group ID equals the child's PID, which lets a single signal to the group reach its helpers
  // too.
  EXPECT_EQ(::getpgid(leader), leader);
  ::kill(leader, SIGKILL);
  reap(leader);
}

TEST_F(Supervisor, SpawnFailureCarriesTheSystemError) {
  SpawnSpec spec;
  spec.program = "/nonexistent/program";
  auto s = spawn_child(spec);
  ASSERT_FALSE(s);
  // A failed exec has to come back as an error from spawn_child, not as a child that starts and
  // then exits.
  EXPECT_EQ(s.error(), "No such file or directory");
}

}  // namespace
}  // namespace halvo::shell
