/*
 * Runs small real programs and checks their output, exit status, working folder, environment,
 * time-out and start failure. Commands that should end at once get a limit of several seconds,
 * which only bounds a hang.
 */
#include "vexo/services/process.h"

#include <gtest/gtest.h>

#include <system_error>

#include "vexo/agent/test_support.h"

namespace vexo::services {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, CollectsOutputAndStatus) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, 0, "out\nerr\n"},
      {{"sh", "-c", "exit 3"}, 3, ""},
      // Arguments reach the program as they are: no shell in between.
      {{"echo", "$HOME", "a;b", "*"}, 0, "$HOME a;b *\n"},
      {{"cat"}, 0, ""},  // standard input is empty
  };
  for (const auto& c : cases) {
    const auto r = run_command(c.argv, 10s);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(RunCommand, RunsInTheGivenFolder) {
  test_support::TempDir dir;
  const auto r = run_command({"pwd"}, 10s, dir.path());
  // The expected path is made canonical because pwd prints the resolved one; a temporary folder
  // reached through a symbolic link would not match otherwise.
  EXPECT_EQ(r.output, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunCommand, KillsWhatOutlivesItsTimeOut) {
  // The background child keeps the output pipe open: the whole group must go.
  const auto r = run_command({"sh", "-c", "sleep 30 & sleep 30"}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(RunCommand, CanDropStandardErrorAndTakeAnEnvironment) {
  RunOptions quiet;
  quiet.discard_stderr = true;
  // The same command gives "out\nerr\n" with the default options, so the missing second line comes
  // from the option alone.
  EXPECT_EQ(run_command({"sh", "-c", "echo out; echo err >&2"}, 10s, {}, quiet).output, "out\n");
  RunOptions own;
  own.env = halvo::process::Environment({"PATH=/usr/bin:/bin", "ONLY_HERE=yes"});
  // The variable is set only in this environment, so "yes" shows that it reached the child.
  EXPECT_EQ(run_command({"sh", "-c", "echo $ONLY_HERE"}, 10s, {}, own).output, "yes\n");
}

TEST(RunCommand, AMissingProgramThrows) {
  EXPECT_THROW(run_command({"no-such-program-here"}, 1s), std::system_error);
  // An empty argument vector names no program and fails in the same way as an unknown name.
  EXPECT_THROW(run_command({}, 1s), std::system_error);
  EXPECT_TRUE(on_path("sh"));
  EXPECT_FALSE(on_path("no-such-program-here"));
}

}  // namespace
}  // namespace vexo::services
