// The registry against real child processes.
#include "vexo/tools/subprocess_registry.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/spawn.h"
#include "vexo/agent/test_support.h"

namespace vexo::tools {
namespace {

using namespace std::chrono_literals;
using test_support::run_io;

// Starts argv as a child of this process, leading its own process group when `own_group`.
pid_t start(const std::vector<std::string>& argv, bool own_group = true) {
  halvo::process::Spec spec;
  spec.argv = argv;
  spec.env = halvo::process::Environment::current();
  spec.own_process_group = own_group;
  return halvo::process::spawn(spec).pid;
}

// The signal that ended `pid` (0 when it exited normally). Reaps it.
int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A shell that ignores SIGTERM, once it has said so in `ready`.
pid_t start_term_ignoring(const std::filesystem::path& ready) {
  const pid_t pid = start({"sh", "-c", "trap '' TERM; echo > " + ready.string() +
                                           "; while :; do sleep 1; done"});
  for (int i = 0; i < 5000 && !std::filesystem::exists(ready); ++i) ::usleep(1000);
  return pid;
}

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    run_io(kill_all(100ms));
    // A child the test left running (untracked) ends here, not when its sleep does: it holds
    // the test's output open, and the test would last as long.
    for (const pid_t p : children_) {
      if (::waitpid(p, nullptr, WNOHANG) != 0) continue;  // reaped now, or before
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  pid_t child(const std::vector<std::string>& argv, bool own_group = true) {
    const pid_t p = start(argv, own_group);
    children_.push_back(p);
    return p;
  }
  std::vector<pid_t> children_;
};

TEST_F(RegistryTest, ListsWhatItTracks) {
  test_support::FakeWallClock clock;
  const pid_t pid = child({"sleep", "30"});
  std::vector<std::string> long_argv = {"sleep", "30"};
  for (int i = 0; i < 60; ++i) long_argv.push_back("é-arg");
  ASSERT_TRUE(track(pid, "execute_terminal", long_argv, "seq-1"));
  clock.advance(2260ms);

  const auto list = list_active();
  ASSERT_EQ(list.size(), 1u);
  const auto& p = list[0].as_object();
  EXPECT_EQ(p.at("pid").as_int64(), pid);
  EXPECT_EQ(p.at("tool_name").as_string(), "execute_terminal");
  EXPECT_EQ(p.at("sequence_id").as_string(), "seq-1");
  EXPECT_DOUBLE_EQ(p.at("started_at").as_double(),
                   std::chrono::duration<double>((clock.now() - 2260ms).time_since_epoch()).count());
  EXPECT_DOUBLE_EQ(p.at("age_seconds").as_double(), 2.3);
  // 200 characters (not bytes) of the command line joined with blanks.
  const std::string cmd(p.at("cmd").as_string());
  EXPECT_TRUE(cmd.starts_with("sleep 30 é-arg é-arg"));
  std::size_t chars = 0;
  for (const unsigned char c : cmd) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, kMaxCmdChars);

  EXPECT_TRUE(untrack(pid));
  EXPECT_FALSE(untrack(pid));
  EXPECT_TRUE(list_active().empty());
}

TEST_F(RegistryTest, RefusesAProcessThatIsGone) {
  const pid_t pid = start({"true"});
  reap(pid);
  EXPECT_FALSE(track(pid, "t", {"true"}, "s"));
  EXPECT_FALSE(track(0, "t", {}, "s"));
  EXPECT_TRUE(list_active().empty());
}

TEST_F(RegistryTest, KillOneTerminatesThenKills) {
  struct Case {
    const char* name;
    bool ignores_term;
    bool own_group;
    int ended_by;
  };
  const Case cases[] = {
      {"obeys SIGTERM", false, true, SIGTERM},
      {"not a group leader", false, false, SIGTERM},
      {"ignores SIGTERM", true, true, SIGKILL},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    const pid_t pid = c.ignores_term ? start_term_ignoring(dir.path() / "ready")
                                     : start({"sleep", "30"}, c.own_group);
    ASSERT_TRUE(track(pid, "tool", {"x"}, "seq")) << c.name;
    EXPECT_TRUE(run_io(kill_one(pid, 300ms))) << c.name;
    EXPECT_TRUE(list_active().empty()) << c.name;
    // Not reaped by the registry: the starter still gets the exit status.
    EXPECT_EQ(reap(pid), c.ended_by) << c.name;
  }
  EXPECT_FALSE(run_io(kill_one(12345678)));
}

TEST_F(RegistryTest, TheStopReachesTheChildrenOfAGroupLeader) {
  // Orphans are re-parented to this process, so the grandchild's end can be observed.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test_support::TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  const pid_t pid = child({"sh", "-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"});
  ASSERT_TRUE(track(pid, "tool", {"sh"}, "seq"));
  pid_t grandchild = 0;
  for (int i = 0; i < 5000 && grandchild == 0; ++i) {
    const auto text = test_support::read_file(pid_file);
    if (!text.empty() && text.back() == '\n') grandchild = std::stoi(text);
    if (grandchild == 0) ::usleep(1000);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(run_io(kill_one(pid, 1s)));
  EXPECT_EQ(reap(grandchild), SIGTERM);
  EXPECT_EQ(reap(pid), SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(RegistryTest, KillAllEndsEveryTrackedProcess) {
  test_support::LogCapture logs;
  EXPECT_EQ(run_io(kill_all()), 0);
  EXPECT_FALSE(logs.contains("kill_all"));

  test_support::TempDir dir;
  const pid_t a = start({"sleep", "30"});
  const pid_t b = start_term_ignoring(dir.path() / "ready");
  ASSERT_TRUE(track(a, "t", {"sleep", "30"}, "s1"));
  ASSERT_TRUE(track(b, "t", {"sh"}, "s2"));
  EXPECT_EQ(run_io(kill_all(300ms)), 2);
  EXPECT_TRUE(logs.contains("info: kill_all: terminating 2 tracked subprocess(es)"));
  EXPECT_TRUE(list_active().empty());
  EXPECT_EQ(reap(a), SIGTERM);
  EXPECT_EQ(reap(b), SIGKILL);
}

}  // namespace
}  // namespace vexo::tools

namespace vexo::tools {
namespace {

TEST_F(RegistryTest, KillBySequenceEndsOnlyThatConversationsChildren) {
  const pid_t mine = child({"sleep", "30"});
  const pid_t other = child({"sleep", "30"});
  ASSERT_TRUE(track(mine, "smart_script", {"sleep", "30"}, "seq-a"));
  ASSERT_TRUE(track(other, "smart_script", {"sleep", "30"}, "seq-b"));
  EXPECT_EQ(run_io(kill_by_sequence("", 100ms)), 0);
  EXPECT_EQ(run_io(kill_by_sequence("seq-a", 100ms)), 1);
  EXPECT_EQ(reap(mine), SIGTERM);
  ASSERT_EQ(tracked().size(), 1u);
  EXPECT_EQ(tracked()[0].pid, other);
  EXPECT_EQ(::kill(other, 0), 0);
}

}  // namespace
}  // namespace vexo::tools
