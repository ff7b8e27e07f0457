#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock.h"

extern char** environ;

namespace halvo::recap {

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), out_(o.out_), err_(o.err_) {
  o.pid_ = -1;
  o.out_ = -1;
  o.err_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = o.pid_;
    out_ = o.out_;
    err_ = o.err_;
    o.pid_ = -1;
    o.out_ = -1;
    o.err_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
  if (err_ >= 0) ::close(err_);
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, bool keep_stderr) {
  using R = Result<ChildProcess>;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return R::fail(std::strerror(errno));
  int efds[2] = {-1, -1};
  if (keep_stderr) {
    if (::pipe2(efds, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return R::fail(std::strerror(e));
    }
    // Only our end: the child writes as to any pipe.
    ::fcntl(efds[0], F_SETFL, ::fcntl(efds[0], F_GETFL) | O_NONBLOCK);
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (keep_stderr) {
    posix_spawn_file_actions_adddup2(&fa, efds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (efds[1] >= 0) ::close(efds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (efds[0] >= 0) ::close(efds[0]);
    return R::fail(std::strerror(rc));
  }
  return ChildProcess(pid, fds[0], efds[0]);
}

void ChildProcess::kill_and_reap() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  return r < 0 ? -1 : status;
}

std::string ChildProcess::stderr_text(std::size_t max) {
  std::string text;
  if (err_ < 0) return text;
  char buf[1024];
  while (text.size() < max) {
    ssize_t n = ::read(err_, buf, std::min(sizeof buf, max - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

RunOutput run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  RunOutput res;
  auto child = ChildProcess::spawn(argv);
  if (!child) return res;
  res.ran = true;
  auto& c = child.value();
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{c.stdout_fd(), POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = ::read(c.stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.out.append(buf, static_cast<std::size_t>(n));
  }
  if (timed_out) {
    c.kill_and_reap();
    return res;
  }
  int status = c.wait();
  res.success = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return res;
}

}  // namespace halvo::recap
