#include "process/spawn.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstdint>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace hp = halvo::process;
namespace fs = std::filesystem;

namespace {

hp::Spec sh(std::string script, hp::Environment env = hp::Environment::current()) {
  hp::Spec s;
  s.argv = {"/bin/sh", "-c", std::move(script)};
  s.env = std::move(env);
  return s;
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

using halvo::testing::TempDir;

}  // namespace

TEST(Environment, SetReplacesUnsetRemovesAndGetReadsOnlyWholeKeys) {
  hp::Environment env({"A=1", "AB=2", "C=x=y"});
  env.set("A", "3").unset("AB").set("D", "");
  EXPECT_EQ(env.get("A"), "3");
  EXPECT_EQ(env.get("AB"), std::nullopt);
  EXPECT_EQ(env.get("C"), "x=y");
  EXPECT_EQ(env.get("D"), "");
  EXPECT_EQ(env.get(""), std::nullopt);
  EXPECT_EQ(env.entries().size(), 3u);
}

TEST(Spawn, ArgumentsReachTheChildAsGivenWithoutAShell) {
  hp::Spec s;
  s.argv = {"printf", "%s|", "a b", "$HOME", "*", ""};
  s.env = hp::Environment::current();
  auto r = hp::run_captured(s, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "a b|$HOME|*||");
}

TEST(Spawn, TheChildSeesOnlyTheEnvironmentItIsGiven) {
  ::setenv("SPAWN_TEST_PARENT_ONLY", "leak", 1);
  hp::Environment env({"PATH=/usr/bin:/bin", "GIVEN=yes"});
  auto r = hp::run_captured(sh("env | sort", env), std::chrono::seconds(10));
  ::unsetenv("SPAWN_TEST_PARENT_ONLY");
  EXPECT_NE(r.output.find("GIVEN=yes\n"), std::string::npos);
  EXPECT_EQ(r.output.find("SPAWN_TEST_PARENT_ONLY"), std::string::npos);
}

TEST(Spawn, ProgramIsLookedUpOnThePathOfTheGivenEnvironment) {
  TempDir dir;
  const fs::path tool = dir.path() / "only-here";
  std::ofstream(tool) << "#!/bin/sh\necho found\n";
  fs::permissions(tool, fs::perms::owner_all);
  hp::Spec s;
  s.argv = {"only-here"};
  s.env = hp::Environment({"PATH=/nonexistent:" + dir.path().string()});
  EXPECT_EQ(hp::run_captured(s, std::chrono::seconds(10)).output, "found\n");

  s.env = hp::Environment({"PATH=/usr/bin:/bin"});
  try {
    hp::spawn(s);
    FAIL() << "started a program that is not on the given PATH";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }

  // A path is run as given: a file that is not executable says so.
  fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
  s.argv = {tool.string()};
  try {
    hp::spawn(s);
    FAIL() << "started a file that is not executable";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EACCES);
  }
}

TEST(Spawn, WorkingFolderAndAMissingOneFailsWithTheSystemsError) {
  TempDir dir;
  auto s = sh("pwd");
  s.cwd = dir.path();
  EXPECT_EQ(hp::run_captured(s, std::chrono::seconds(10)).output,
            fs::canonical(dir.path()).string() + "\n");

  s.cwd = dir.path() / "missing";
  try {
    hp::spawn(s);
    FAIL() << "started in a folder that does not exist";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  // The failed child was reaped: no child of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, StreamsGoWhereTheyAreAsked) {
  TempDir dir;
  // Piped input and output, error into a file (appended).
  const fs::path log = dir.path() / "err.log";
  std::ofstream(log) << "before\n";
  auto s = sh("read line; echo \"out:$line\"; echo \"err:$line\" >&2");
  s.in = hp::Stream::pipe();
  s.out = hp::Stream::pipe();
  s.err = hp::Stream::append_to(log);
  auto child = hp::spawn(s);
  ASSERT_EQ(::write(child.in.get(), "hi\n", 3), 3);
  child.in = hp::Fd();
  EXPECT_EQ(read_all(child.out.get()), "out:hi\n");
  EXPECT_EQ(hp::exit_code(hp::wait(child.pid)), 0);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(text.str(), "before\nerr:hi\n");
  // A log file that does not exist yet is created for its owner alone.
  const fs::path fresh = dir.path() / "fresh.log";
  auto quiet = sh("echo x >&2");
  quiet.err = hp::Stream::append_to(fresh);
  hp::wait(hp::spawn(quiet).pid);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Error merged into output; input from /dev/null reads as empty.
  auto merged = sh("cat; echo one; echo two >&2");
  merged.err = hp::Stream::same_as_stdout();
  EXPECT_EQ(hp::run_captured(merged, std::chrono::seconds(10)).output, "one\ntwo\n");

  // A descriptor of the parent, given for standard output even when it is number 2.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved_err = ::dup(2);
  ASSERT_EQ(::dup2(fds[1], 2), 2);
  ::close(fds[1]);
  auto swapped = sh("echo via-two");
  swapped.out = hp::Stream::descriptor(2);
  swapped.err = hp::Stream::null();
  auto c = hp::spawn(swapped);
  ::dup2(saved_err, 2);
  ::close(saved_err);
  hp::wait(c.pid);
  EXPECT_EQ(read_all(fds[0]), "via-two\n");
  ::close(fds[0]);
}

TEST(Spawn, NoOtherDescriptorOfTheParentReachesTheChild) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaky, 3);
  auto r = hp::run_captured(sh("ls /proc/self/fd"), std::chrono::seconds(10));
  ::close(leaky);
  // 0, 1, 2 and the folder ls itself opens.
  std::istringstream lines(r.output);
  std::string fd;
  int count = 0;
  while (lines >> fd) ++count;
  EXPECT_LE(count, 4) << r.output;
}

TEST(Spawn, DescriptorsAreHandedAtTheirFixedNumbersAndNoOthers) {
  // Two pipes: the child reads its number 4 and answers on its number 3. The parent's ends are
  // low numbers too, so a careless order would overwrite one source with another.
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  auto s = sh("read line <&4; echo \"got:$line\" >&3; ls /proc/self/fd");
  s.out = hp::Stream::pipe();
  s.handed = {{a[0], 4}, {b[1], 3}};
  auto child = hp::spawn(s);
  ::close(a[0]);
  ::close(b[1]);
  ASSERT_EQ(::write(a[1], "ping\n", 5), 5);
  ::close(a[1]);
  EXPECT_EQ(read_all(b[0]), "got:ping\n");
  ::close(b[0]);
  std::istringstream lines(read_all(child.out.get()));
  EXPECT_EQ(hp::exit_code(hp::wait(child.pid)), 0);
  std::string fd;
  std::vector<std::string> fds;
  while (lines >> fd) fds.push_back(fd);
  // 0 to 4 and the folder ls opens.
  EXPECT_LE(fds.size(), 6u);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "3"), 1);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "4"), 1);

  // A number among the standard streams, or given twice, is refused before anything starts.
  auto bad = sh("true");
  bad.handed = {{0, 2}};
  EXPECT_THROW(hp::spawn(bad), std::system_error);
  bad.handed = {{0, 5}, {1, 5}};
  EXPECT_THROW(hp::spawn(bad), std::system_error);
}

TEST(Spawn, OwnProcessGroupAndDefaultSignals) {
  // The parent ignores SIGPIPE and blocks SIGUSR1; the child must have neither.
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto s = sh("cut -d' ' -f5 /proc/self/stat; grep -E '^Sig(Ign|Blk)' /proc/self/status");
  auto r = hp::run_captured(s, std::chrono::seconds(10));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  // /proc/self/stat is cut's own; its group is the shell's, which leads it. The masks are
  // grep's: nothing blocked, no standard signal ignored. (The real-time signals the C library
  // reserves for itself cannot be reset through it; the test's own parent may ignore them.)
  std::istringstream in(r.output);
  std::string pgid, label, mask;
  in >> pgid;
  std::map<std::string, std::uint64_t> masks;
  while (in >> label >> mask) masks[label] = std::stoull(mask, nullptr, 16);
  EXPECT_NE(std::stoi(pgid), ::getpgrp());
  ASSERT_EQ(masks.size(), 2u) << r.output;
  EXPECT_EQ(masks["SigIgn:"] & ((1ull << 31) - 1), 0u) << r.output;  // signals 1 to 31
  EXPECT_EQ(masks["SigBlk:"], 0u) << r.output;

  s.own_process_group = false;
  r = hp::run_captured(s, std::chrono::seconds(10));
  EXPECT_EQ(std::stoi(r.output), ::getpgrp());
}

// Everything the primary side gives until the child has gone (EIO once no secondary is open).
static std::string read_primary(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Spawn, ASessionOnAPseudoTerminal) {
  auto pty = hp::open_pty(24, 80);
  EXPECT_TRUE(::fcntl(pty.primary.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pty.secondary.get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(hp::set_window_size(pty.primary.get(), 30, 100));
  // The shell leads its session and group, its three streams are the terminal, and the terminal
  // is its controlling one (/dev/tty opens); no descriptor of the primary side reaches it.
  auto s = sh("set -- $(cut -d' ' -f5,6 /proc/$$/stat); echo \"pgid=$1 sid=$2 pid=$$\"; stty size;"
              " [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo ttys; echo ctty >/dev/tty;"
              " ls -l /proc/$$/fd | grep -c ptmx");
  s.session_terminal = pty.secondary.get();
  const auto child = hp::spawn(s);
  pty.secondary = hp::Fd();
  const std::string out = read_primary(pty.primary.get());
  const int status = hp::wait(child.pid);
  EXPECT_EQ(hp::exit_code(status), 1) << out;  // grep -c counted no primary side
  const std::string pid = std::to_string(child.pid);
  EXPECT_NE(out.find("pgid=" + pid + " sid=" + pid + " pid=" + pid), std::string::npos) << out;
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ttys\r\nctty\r\n0\r\n"), std::string::npos) << out;
}

TEST(Spawn, ParentDeathSignalFiresWhenTheStartingThreadEnds) {
  auto s = sh("exec sleep 30");
  s.parent_death_signal = SIGTERM;
  pid_t pid = -1;
  std::thread([&] { pid = hp::spawn(s).pid; }).join();
  const int status = hp::wait(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(RunCaptured, ExitCodesAndATimeoutKillsTheWholeGroup) {
  EXPECT_EQ(hp::run_captured(sh("exit 3"), std::chrono::seconds(10)).exit_code, 3);
  EXPECT_EQ(hp::run_captured(sh("kill -9 $$"), std::chrono::seconds(10)).exit_code, -1);

  // The shell's background child holds the pipe open; the time-out must end it too.
  auto r = hp::run_captured(sh("sleep 30 & echo started; wait"), std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "started\n");
}

TEST(FindProgram, LooksInEachFolderAndAcceptsPaths) {
  EXPECT_EQ(hp::find_program("sh", "/nonexistent::/bin"), fs::path("/bin/sh"));
  EXPECT_EQ(hp::find_program("sh", ""), std::nullopt);
  EXPECT_EQ(hp::find_program("/bin/sh", ""), fs::path("/bin/sh"));
  EXPECT_EQ(hp::find_program("/etc/passwd", ""), std::nullopt);  // not executable
  EXPECT_EQ(hp::find_program("", "/bin"), std::nullopt);
}
