/*
 * Starts child processes by fork and exec, and holds what goes with that: an editable environment,
 * an owning descriptor, pseudo-terminals, PATH lookup, waiting and captured runs. spawn does
 * everything that allocates or may throw in the parent, forks, then blocks on a close-on-exec pipe
 * over which the child sends its errno if a step before or at exec fails. A child that could not
 * start is therefore an exception in the caller. The caller must reap a started child with wait;
 * run_captured does so itself.
 */
#include "process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifndef CLOSE_RANGE_CLOEXEC
// For system headers that lack the constant; the bit belongs to the kernel's interface, so it must
// keep this value.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace halvo::process {

namespace fs = std::filesystem;

// ---- Environment ----

namespace {

bool has_key(const std::string& entry, std::string_view key) {
  // The strict size test keeps the index in range and still accepts an empty value: "A=" is two
  // characters and matches key "A". Checking for '=' right after the key keeps "PATH" from
  // matching "PATHEXT=x".
  return entry.size() > key.size() && entry[key.size()] == '=' &&
         std::string_view(entry).substr(0, key.size()) == key;
}

}  // namespace

Environment::Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}

// Copies the strings, so later edits to the object leave this process's own environment as it is.
Environment Environment::current() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return Environment(std::move(entries));
}

std::optional<std::string> Environment::get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (has_key(e, key)) return e.substr(key.size() + 1);
  }
  return std::nullopt;
}

// Replaces by removing and appending: the variable moves to the end, and earlier duplicates of it
// go, so get and the child see one value.
Environment& Environment::set(std::string_view key, std::string_view value) {
  unset(key);
  std::string entry(key);
  entry += '=';
  entry += value;
  entries_.push_back(std::move(entry));
  return *this;
}

Environment& Environment::unset(std::string_view key) {
  std::erase_if(entries_, [key](const std::string& e) { return has_key(e, key); });
  return *this;
}

// ---- Fd ----

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without the self test, moving a descriptor onto itself would close it first and then keep its
  // stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- Pseudo-terminals ----

bool set_window_size(int fd, unsigned short rows, unsigned short cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  return ::ioctl(fd, TIOCSWINSZ, &ws) == 0;
}

// Both ends are close-on-exec, and O_NOCTTY keeps them from becoming this process's controlling
// terminal. Only the primary is non-blocking; the secondary keeps blocking reads and writes for
// the program that uses it. If a step throws, the ends opened so far are closed by their Fd.
Pty open_pty(unsigned short rows, unsigned short cols) {
  Pty p;
  p.primary = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!p.primary) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  if (::grantpt(p.primary.get()) != 0 || ::unlockpt(p.primary.get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "unlockpt");
  }
  char name[128];
  if (::ptsname_r(p.primary.get(), name, sizeof name) != 0) {
    throw std::system_error(errno, std::generic_category(), "ptsname");
  }
  p.secondary = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.secondary) throw std::system_error(errno, std::generic_category(), name);
  if (!set_window_size(p.primary.get(), rows, cols)) {
    throw std::system_error(errno, std::generic_category(), "TIOCSWINSZ");
  }
  return p;
}

// ---- Starting ----

namespace {

// The default for err is read at each call, so a caller that makes other system calls first must
// save errno and pass it, as pidfd_or_stop does.
[[noreturn]] void fail(const std::string& what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// The descriptor the child takes for one stream (-1: leave it as inherited), and the parent's
// end of a pipe.
struct Prepared {
  Fd own;             // opened for the child, closed in the parent after the start
  // A plain number that is not closed through this field: it is either owned by `own` or, for
  // Kind::Descriptor, still the caller's.
  int child_fd = -1;  // what the child duplicates onto the stream
  Fd parent_end;
};

Prepared prepare(const Stream& s, bool child_reads) {
  Prepared p;
  switch (s.kind) {
    case Stream::Kind::Inherit:
    // Leaves child_fd at -1; spawn copies stdout onto stderr itself, once stdout is in place.
    case Stream::Kind::SameAsStdout:
      break;
    case Stream::Kind::Null: {
      p.own = Fd(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!p.own) fail("/dev/null");
      p.child_fd = p.own.get();
      break;
    }
    case Stream::Kind::Pipe: {
      auto [r, w] = make_pipe();
      // The child gets the read end for its stdin and the write end for its output; the other end
      // stays with the parent.
      if (child_reads) {
        p.own = std::move(r);
        p.parent_end = std::move(w);
      } else {
        p.own = std::move(w);
        p.parent_end = std::move(r);
      }
      p.child_fd = p.own.get();
      break;
    }
    case Stream::Kind::Descriptor:
      // No system call has failed here, so the error code is given explicitly.
      if (s.fd < 0) fail("stream descriptor", EBADF);
      p.child_fd = s.fd;
      break;
    case Stream::Kind::AppendFile: {
      p.own = Fd(::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (!p.own) fail(s.path.string());
      p.child_fd = p.own.get();
      break;
    }
  }
  return p;
}

// The child's own PATH comes first, then this process's, then a fixed list. A PATH that is set but
// empty is returned as it is, and find_program then finds nothing.
std::string path_of(const Environment& env) {
  if (auto p = env.get("PATH")) return *p;
  if (const char* p = std::getenv("PATH")) return p;
  return "/usr/local/bin:/usr/bin:/bin";
}

// In the child, between fork and exec: async-signal-safe calls only. Reports errno through
// `report` and ends.
[[noreturn]] void child_fail(int report) {
  const int err = errno;
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  const auto runnable = [](const fs::path& p) {
    std::error_code ec;
    // Directories usually pass X_OK too, hence the test for a regular file.
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    const fs::path p(name);
    if (runnable(p)) return p;
    return std::nullopt;
  }
  std::string_view rest = path_value;
  // Walks the list one colon at a time, skipping empty entries: "/usr/bin::/bin" tries /usr/bin,
  // then /bin. Without a colon left, substr takes the whole rest as the last folder.
  for (;;) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (runnable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Child spawn(const Spec& spec) {
  if (spec.argv.empty()) fail("empty command", EINVAL);
  // A name with a slash is run as given, so that exec's own error says why it cannot run (a file
  // that is not executable answers "Permission denied", not "No such file"); a bare name is
  // looked up on the PATH of the environment given.
  const bool as_given = spec.argv[0].find('/') != std::string::npos;
  const auto program = as_given ? std::optional<fs::path>(spec.argv[0])
                                : find_program(spec.argv[0], path_of(spec.env));
  if (!program) fail("cannot start " + spec.argv[0], ENOENT);

  // Everything the child needs is built here: after fork it may not allocate.
  std::vector<std::string> argv_s = spec.argv;
  // These pointers lead into argv_s, and envp's into env_s, so neither list of strings may change
  // before exec.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = spec.env.entries();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = program->native();
  const std::string cwd = spec.cwd.native();

  const int tty = spec.session_terminal;
  Prepared in = prepare(tty >= 0 ? Stream::descriptor(tty) : spec.in, true);
  Prepared out = prepare(tty >= 0 ? Stream::descriptor(tty) : spec.out, false);
  Prepared err = prepare(tty >= 0 ? Stream::descriptor(tty) : spec.err, false);
  const bool err_to_out = tty < 0 && spec.err.kind == Stream::Kind::SameAsStdout;
  auto [report_r, report_w] = make_pipe();
  const int report = report_w.get();
  // Descriptors handed at fixed numbers: checked here, where failing may still throw.
  std::vector<int> handed_src;
  std::vector<int> handed_dst;
  // With targets 3 and 7 this becomes 8, so sources are copied to 8 or higher and placing one
  // target cannot overwrite a source still to be used.
  int lift_floor = 3;  // every source is lifted above every target
  for (const auto& h : spec.handed) {
    // Targets below 3 are refused because those numbers belong to the standard streams.
    if (h.parent_fd < 0 || h.child_fd < 3) fail("handed descriptor", EBADF);
    for (int d : handed_dst) {
      if (d == h.child_fd) fail("handed descriptor", EINVAL);
    }
    handed_src.push_back(h.parent_fd);
    handed_dst.push_back(h.child_fd);
    lift_floor = std::max(lift_floor, h.child_fd + 1);
  }
  const std::size_t handed_n = handed_src.size();
  const bool group = spec.own_process_group;
  const int death_signal = spec.parent_death_signal;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // setsid also puts the child in a new process group, so setpgid is not needed in this case.
    // Only a session leader can take the terminal as its controlling one.
    if (tty >= 0) {
      if (::setsid() < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) child_fail(report);
    } else if (group && ::setpgid(0, 0) != 0) {
      child_fail(report);
    }
    if (death_signal != 0) {
      // The signal covers only a parent that dies after this call; comparing the parent's pid with
      // the one taken before fork catches an earlier death.
      if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) child_fail(report);
      if (::getppid() != parent) ::_exit(127);  // the starter is already gone
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Ignored signals stay ignored across exec, so without this the program would inherit the
    // parent's choices. The blocked mask is inherited too and is cleared below.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Lift the sources above the standard numbers first, so one stream's source is never
    // overwritten by another stream's target.
    int src[3] = {in.child_fd, out.child_fd, err.child_fd};
    for (int& s : src) {
      if (s >= 0 && (s = ::fcntl(s, F_DUPFD_CLOEXEC, lift_floor)) < 0) child_fail(report);
    }
    for (std::size_t i = 0; i < handed_n; ++i) {
      if ((handed_src[i] = ::fcntl(handed_src[i], F_DUPFD_CLOEXEC, lift_floor)) < 0)
        child_fail(report);
    }
    // Everything above the standard streams closes at exec, except what is placed below.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // dup2 clears close-on-exec on the copy, so the placed streams survive exec while the lifted
    // sources close.
    for (int target = 0; target < 3; ++target) {
      if (src[target] >= 0 && ::dup2(src[target], target) < 0) child_fail(report);
    }
    for (std::size_t i = 0; i < handed_n; ++i) {
      if (::dup2(handed_src[i], handed_dst[i]) < 0) child_fail(report);
    }
    if (err_to_out && ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) child_fail(report);
    // Comes before exec, so a program given as a relative path with a slash, such as "./run", is
    // resolved from the new folder.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report);
    ::execve(exe.c_str(), argv.data(), envp.data());
    child_fail(report);
  }
  // The parent must drop its own write end, or the read below would never see the end of the pipe.
  report_w = Fd();
  in.own = Fd();
  out.own = Fd();
  err.own = Fd();
  int child_errno = 0;
  ssize_t n;
  do {
    // Zero bytes mean the pipe closed without a report, as a successful exec does; a full int is
    // the child's errno.
    n = ::read(report_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // Reaps the failed child so that it does not stay a zombie.
    wait(pid);
    fail("cannot start " + spec.argv[0], child_errno);
  }
  Child c;
  c.pid = pid;
  c.in = std::move(in.parent_end);
  c.out = std::move(out.parent_end);
  c.err = std::move(err.parent_end);
  return c;
}

// On failure the child is killed and reaped before the throw, so the caller has nothing left to
// clean up. Both the group and the pid are signalled, since the child may not lead a group of its
// own.
Fd pidfd_or_stop(pid_t pid) {
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait(pid);
    fail("pidfd_open", err);
  }
  return fd;
}

// Returns the raw status, for exit_code to decode, or -1 if waitpid fails for a reason other than
// an interruption, such as a child already reaped.
int wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// A program that ends with exit(3) gives 3; one killed by a signal gives -1.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Replaces the caller's choice for stdout with a pipe; stdin and stderr stay as the spec says. The
// time limit starts once the program has been started.
Captured run_captured(Spec spec, std::chrono::milliseconds timeout) {
  spec.out = Stream::pipe();
  Child child = spawn(spec);
  Captured result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Recomputed on each pass, so neither output nor interruptions extend the limit. The cast
    // drops fractions: 0.6 ms left counts as 0 and ends the run.
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd p{child.out.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      result.timed_out = true;
      break;
    }
    if (r < 0) break;
    const auto got = ::read(child.out.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output: every writer of the pipe has gone
    result.output.append(buf, static_cast<std::size_t>(got));
  }
  // A negative pid reaches the whole group, including the program's own children that stayed in
  // it.
  if (result.timed_out) ::kill(spec.own_process_group ? -child.pid : child.pid, SIGKILL);
  const int status = wait(child.pid);
  // After a timeout exit_code keeps its initial value, so callers should look at timed_out first.
  if (!result.timed_out) result.exit_code = exit_code(status);
  return result;
}

}  // namespace halvo::process
