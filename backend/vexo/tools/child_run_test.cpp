// Children that tools wait for: output, time-outs and cancellations that end the whole
// process group, and children started through the registry leaving it when they end.
#include "vexo/tools/child_run.h"

#include <signal.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/runtime.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/agent/test_support.h"
#include "vexo/tools/subprocess_registry.h"

namespace vexo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test_support::run_io;

ChildRun shell(const std::string& command, std::chrono::milliseconds timeout = 10s) {
  ChildRun r;
  r.spec.argv = {"/bin/sh", "-c", command};
  r.spec.env = halvo::process::Environment::current();
  r.timeout = timeout;
  return r;
}

// The pid a shell wrote to `file` (its background grandchild), once written.
pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    test_support::run_io_for(1ms);
  }
  return 0;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(RunChild, OutputStatusAndCaps) {
  auto r = run_io(run_child(shell("printf out; printf err >&2; exit 3")));
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timed_out);
  auto big = shell("head -c 5000 /dev/zero; head -c 5000 /dev/zero >&2");
  big.cap = 100;
  r = run_io(run_child(std::move(big)));
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_EQ(r.err.size(), 100u);  // standard error is capped too
  EXPECT_THROW(run_io(run_child(ChildRun{.spec = {.argv = {"/nonexistent/program"}}})), std::system_error);
}

TEST(RunChild, ATimeOutOrACancellationEndsTheWholeGroup) {
  test_support::TempDir dir;
  // Time-out: the shell and the grandchild it left in the background both end.
  const fs::path f1 = dir.path() / "g1";
  auto r = run_io(run_child(shell("sleep 30 & echo $! > " + f1.string() + "; wait", 1s)));
  EXPECT_TRUE(r.timed_out);
  const pid_t g1 = pid_in(f1);
  ASSERT_GT(g1, 0);
  EXPECT_TRUE(test_support::run_io_until([&] { return !alive(g1); }));

  // Cancellation: the call goes on at once, the group is ended in the background.
  const fs::path f2 = dir.path() / "g2";
  auto tracked = shell("sleep 30 & echo $! > " + f2.string() + "; wait");
  tracked.track_as = "execute_terminal";
  tracked.sequence_id = "seq-1";
  run_io([](ChildRun run, fs::path f2) -> net::awaitable<void> {
    auto raced = co_await (run_child(std::move(run)) || [](fs::path f) -> net::awaitable<void> {
      // The redirection creates the file before the pid is written into it.
      while (!fs::exists(f) || fs::file_size(f) == 0) co_await net::sleep_for(1ms);
    }(f2));
    EXPECT_EQ(raced.index(), 1u);
  }(std::move(tracked), f2));
  const pid_t g2 = pid_in(f2);
  ASSERT_GT(g2, 0);
  EXPECT_TRUE(tools::tracked().empty());
  EXPECT_TRUE(test_support::run_io_until([&] { return !alive(g2) && background_tasks().running().empty(); }));
}

TEST(RunTracked, AChildLeavesTheRegistryWhenItEnds) {
  halvo::process::Spec spec;
  spec.argv = {"sh", "-c", "read x"};
  spec.env = halvo::process::Environment::current();
  spec.in = halvo::process::Stream::pipe();
  auto child = run_tracked("smart_script", spec, "seq-7");
  auto shell_child = run_shell_tracked("custom_tool:t1", "exec sleep 30", spec, "");
  auto listed = tracked();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].cmd, "sh -c read x");
  EXPECT_EQ(listed[0].sequence_id, "seq-7");
  EXPECT_EQ(listed[1].cmd, "exec sleep 30");
  child.in = {};  // end of input: the child ends by itself
  EXPECT_TRUE(test_support::run_io_until([&] { return tracked().size() == 1; }));
  halvo::process::wait(child.pid);
  EXPECT_EQ(run_io(kill_all(100ms)), 1);
  halvo::process::wait(shell_child.pid);
  EXPECT_THROW(run_tracked("x", {.argv = {"/nonexistent/program"}}, ""), std::system_error);
  EXPECT_TRUE(tracked().empty());
}

}  // namespace
}  // namespace vexo::tools
