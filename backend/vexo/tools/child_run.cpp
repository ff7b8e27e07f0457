#include "vexo/tools/child_run.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "net/fd.h"
#include "net/runtime.h"
#include "vexo/agent/background_tasks.h"
#include "net/race.h"
#include "vexo/tools/subprocess_registry.h"

namespace vexo::tools {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

int raw_wait(int pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

int status_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

void signal_group(int pid, int sig) {
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// Waits up to `limit` for the process of `pidfd` to exit; true when it has.
asio::awaitable<bool> exited_within(int pidfd, std::chrono::milliseconds limit) {
  co_return co_await net::readable_before(pidfd, std::chrono::steady_clock::now() + limit);
}

// A started child not yet reaped: whoever gives it up unreaped has its group ended in the
// background (and killed at once should that task itself be stopped).
class Unreaped {
 public:
  explicit Unreaped(int pid) : pid_(pid) {}
  Unreaped(const Unreaped&) = delete;
  Unreaped& operator=(const Unreaped&) = delete;
  ~Unreaped() {
    if (reaped_) return;
    signal_group(pid_, SIGTERM);  // at once; the rest of the procedure follows on the loop
    start_background_task("end child " + std::to_string(pid_), [](int pid) -> asio::awaitable<void> {
      struct KillOnStop {
        int pid;
        bool done = false;
        ~KillOnStop() {
          if (done) return;
          signal_group(pid, SIGKILL);
          raw_wait(pid);
        }
      } last{pid};
      co_await end_group(pid, kTerminateGrace);
      last.done = true;
    }(pid_));
  }
  void reaped() { reaped_ = true; }

 private:
  int pid_;
  bool reaped_ = false;
};

asio::awaitable<void> drain(net::AsyncFd& fd, std::string& buf, std::size_t cap) {
  char tmp[16384];
  while (true) {
    auto [ec, n] = co_await fd.read_some(tmp, sizeof tmp);
    if (n > 0 && buf.size() < cap) buf.append(tmp, std::min(n, cap - buf.size()));
    if (ec) co_return;
  }
}

asio::awaitable<void> wait_readable(net::AsyncFd& pidfd) {
  const auto ec = co_await pidfd.wait_readable();
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

asio::awaitable<int> end_group(int pid, std::chrono::milliseconds grace) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  signal_group(pid, SIGTERM);
  if (pidfd >= 0) {
    co_await exited_within(pidfd, grace);
    ::close(pidfd);
  }
  // The leader, exited or not, is not reaped yet, so its group id still names its group.
  signal_group(pid, SIGKILL);
  co_return raw_wait(pid);
}

asio::awaitable<ChildResult> run_child(ChildRun run) {
  auto ex = co_await asio::this_coro::executor;
  run.spec.out = halvo::process::Stream::pipe();
  run.spec.err = halvo::process::Stream::pipe();
  run.spec.own_process_group = true;
  auto child = halvo::process::spawn(run.spec);
  const int pid = child.pid;
  Unreaped guard(pid);
  struct Tracked {
    int pid;
    bool on;
    ~Tracked() {
      if (on) untrack(pid);
    }
  } tracked{pid, run.track_as && track(pid, *run.track_as, run.spec.argv, run.sequence_id)};

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) throw std::system_error(errno, std::generic_category(), "pidfd_open");
  net::AsyncFd exit_sd(ex, pidfd);
  ChildResult r;
  std::variant<std::exception_ptr, std::monostate> raced;
  {
    net::AsyncFd out_sd(ex, child.out.release());
    net::AsyncFd err_sd(ex, child.err.release());
    // A failing operand of || would wait for the others, so the child's part hands its
    // failure over as a value.
    raced = co_await (net::settled_void(drain(out_sd, r.out, run.cap) &&
                                        drain(err_sd, r.err, run.cap) && wait_readable(exit_sd)) ||
                      net::sleep_for(run.timeout));
  }  // the pipes are closed here: nothing more is read after the deadline
  if (raced.index() == 0) {
    if (auto e = std::get<0>(raced)) std::rethrow_exception(e);
    r.status = status_code(raw_wait(pid));
    guard.reaped();
    co_return r;
  }
  r.timed_out = true;
  r.status = status_code(co_await end_group(pid, kTerminateGrace));
  guard.reaped();
  co_return r;
}

}  // namespace vexo::tools
