/*
 * Starts outside programs and owns them until they are reaped. ChildProcess holds one child, and a
 * pid above 0 means it still has to be waited for; wait() and moving reset it to -1, so a child is
 * signalled and reaped by one owner. run_capture builds on this, polling both pipes until standard
 * output ends or the deadline passes.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace halvo::recap {

namespace {

// Leaves standard output for spawn to set. The own process group is what lets kill_and_reap signal
// by negative pid.
process::Spec spec_of(const std::vector<std::string>& argv) {
  process::Spec spec;
  spec.argv = argv;
  // The desktop program does not change its environment after start-up.
  spec.env = process::Environment::current();
  spec.in = process::Stream::null();
  spec.err = process::Stream::null();
  spec.own_process_group = true;
  spec.parent_death_signal = SIGTERM;
  return spec;
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    child_ = std::move(o.child_);
    // Without this the moved-from object would kill the child that now belongs here.
    o.child_.pid = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, bool keep_stderr) {
  process::Spec spec = spec_of(argv);
  spec.out = process::Stream::pipe();
  if (keep_stderr) spec.err = process::Stream::pipe();
  try {
    process::Child child = process::spawn(spec);
    // Only our end: the child writes to it as to any pipe.
    if (child.err)
      ::fcntl(child.err.get(), F_SETFL, ::fcntl(child.err.get(), F_GETFL) | O_NONBLOCK);
    return ChildProcess(std::move(child));
  } catch (const std::system_error& e) {
    return Result<ChildProcess>::fail(e.code().message());
  }
}

void ChildProcess::kill_and_reap() {
  // The guard matters: with a pid of -1 the second kill would signal every process this user may
  // signal.
  if (child_.pid > 0) {
    ::kill(-child_.pid, SIGKILL);
    ::kill(child_.pid, SIGKILL);
    wait();
  }
  child_.out = process::Fd();
}

int ChildProcess::wait() {
  if (child_.pid <= 0) return -1;
  const int status = process::wait(child_.pid);
  // A reaped pid can be reused by the system, so it must not be signalled or waited for again.
  child_.pid = -1;
  return status;
}

std::string ChildProcess::stderr_text(std::size_t max) {
  std::string text;
  if (!child_.err) return text;
  char buf[1024];
  // An empty pipe makes the non-blocking read fail, which ends the loop just as end of file does.
  while (text.size() < max) {
    ssize_t n = ::read(child_.err.get(), buf, std::min(sizeof buf, max - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

RunOutput run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  RunOutput res;
  auto child = ChildProcess::spawn(argv, true);
  if (!child) return res;
  res.ran = true;
  auto& c = child.value();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  bool timed_out = false;
  bool err_open = true;
  for (;;) {
    // Recomputed on every pass, so interrupted polls and steady output do not extend the timeout.
    // Less than 1 ms left rounds to 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // poll skips a negative descriptor; a closed error pipe left in the set would wake it at once,
    // every time.
    pollfd p[2] = {{c.stdout_fd(), POLLIN, 0}, {err_open ? c.stderr_fd() : -1, POLLIN, 0}};
    const int pr = ::poll(p, 2, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    // Data is tested before hang-up, so what remains in a closed pipe is still read.
    if (p[1].revents & POLLIN) {
      if (res.err.size() < 4096) {
        res.err += c.stderr_text(4096 - res.err.size());
      } else {
        (void)c.stderr_text(1 << 16);  // the rest is dropped
      }
    } else if (p[1].revents != 0) {
      err_open = false;  // closed: nothing more to hear
    }
    if (p[0].revents == 0) continue;
    const ssize_t n = ::read(c.stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.out.append(buf, static_cast<std::size_t>(n));
  }
  if (timed_out) {
    c.kill_and_reap();
    return res;
  }
  const int status = c.wait();
  // Picks up what was written between the last poll and the exit.
  if (res.err.size() < 4096) res.err += c.stderr_text(4096 - res.err.size());
  res.success = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return res;
}

}  // namespace halvo::recap
