/*
 * Starts child processes and answers the questions needed to free the backend's port. Two ways of
 * starting exist: spawn_child hands a long-running child and its pipes to the caller, while
 * run_for_output stays until a short helper has finished. The port check chains the rest:
 * listening_pids runs lsof and parses its output, and is_own_backend_process then decides for one
 * pid whether it may be ended.
 */
#include "supervisor/process_util.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "process/spawn.h"
#include "text/text.h"
#include "text_util.h"

namespace halvo::shell {

namespace fs = std::filesystem;

namespace {

// Gives the bare system text, such as "Permission denied", without the context that what() may
// add.
std::string error_text(const std::system_error& e) { return std::strerror(e.code().value()); }

}  // namespace

fw::Result<Spawned> spawn_child(const SpawnSpec& spec) {
  process::Spec child;
  child.argv.push_back(spec.program.native());
  child.argv.insert(child.argv.end(), spec.args.begin(), spec.args.end());
  child.env = process::Environment::current();
  for (const auto& [key, value] : spec.env) child.env.set(key, value);
  child.cwd = spec.cwd;
  child.in = process::Stream::inherit();
  if (spec.pipe_output) {
    child.out = process::Stream::pipe();
    child.err = process::Stream::pipe();
  }
  // The signal follows the calling thread and not the whole process, so that thread has to live as
  // long as the child should. start_backend_thread parks its thread for this reason.
  child.parent_death_signal = SIGTERM;
  try {
    auto started = process::spawn(child);
    Spawned s;
    s.pid = started.pid;
    // Takes the descriptors out of their owners, which would otherwise close them on return. The
    // caller must close them from here on.
    s.stdout_fd = started.out.release();
    s.stderr_fd = started.err.release();
    return s;
  } catch (const std::system_error& e) {
    return fw::make_error(error_text(e));
  }
}

// The exit status is ignored: a helper that ran but printed nothing gives an empty string, and
// nullopt means that it could not be started.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  process::Spec spec;
  spec.argv = argv;
  spec.env = process::Environment::current();
  spec.out = process::Stream::pipe();
  spec.err = process::Stream::null();
  spec.own_process_group = false;
  process::Child child;
  try {
    child = process::spawn(spec);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  // Reads to the end before waiting; a child with more output than the pipe holds would otherwise
  // block while this side waits for its exit.
  while (true) {
    ssize_t n = ::read(child.out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  child.out = process::Fd();
  process::wait(child.pid);
  return text;
}

// With `self` 99, the text "12 x7 12 0 99" gives just 12: x7 is no number, the second 12 is a
// repeat, 0 is not positive and 99 is the caller.
std::vector<pid_t> parse_pid_list(std::string_view text, pid_t self) {
  std::vector<pid_t> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    std::string_view piece = text.substr(start, i - start);
    if (piece.empty()) continue;
    long long v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The whole piece must be a number, so "7x" is refused. Zero and negative values must not get
    // through, because kill() takes them as process groups.
    if (ec != std::errc() || end != piece.data() + piece.size() || v <= 0 ||
        v > std::numeric_limits<pid_t>::max()) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(v);
    if (pid == self || std::find(out.begin(), out.end(), pid) != out.end()) continue;
    out.push_back(pid);
  }
  return out;
}

// lsof fails when it finds no listener, but that still gives an empty list here, since the exit
// status is not looked at.
std::optional<std::vector<pid_t>> listening_pids(uint16_t port) {
  // Listening sockets only: clients of the port (this program's own web views among them)
  // are never taken.
  auto out = run_for_output({"lsof", "-ti", ":" + std::to_string(port), "-sTCP:LISTEN"});
  if (!out) return std::nullopt;
  return parse_pid_list(text::repair_utf8(*out), ::getpid());
}

// The test socket is closed again, so the answer holds only for that moment. A socket that cannot
// be created counts as a port in use.
bool port_is_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without address reuse, old connections in TIME_WAIT would make a port without a listener look
  // occupied.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

bool is_own_backend_process(pid_t pid, const std::vector<fs::path>& executables) {
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  // A process that has already ended has no /proc entry and counts as not ours.
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc + "/exe", ec);
  if (ec) return false;
  std::string exe_text = exe.native();
  // Linux adds this suffix to the link once the file is removed or replaced, as an upgrade does.
  // Cutting it off lets a backend from before the upgrade still match by path.
  const std::string deleted = " (deleted)";
  if (exe_text.size() > deleted.size() &&
      exe_text.compare(exe_text.size() - deleted.size(), deleted.size(), deleted) == 0) {
    exe_text.resize(exe_text.size() - deleted.size());
  }
  struct stat running {};
  bool have_running = ::stat((proc + "/exe").c_str(), &running) == 0;
  for (const auto& candidate : executables) {
    // The exe link holds a resolved path, so the candidate's symlinks must be resolved too. The
    // weak form also accepts a file that is no longer there.
    fs::path canonical = fs::weakly_canonical(candidate, ec);
    if (!ec && canonical.native() == exe_text) return true;
    struct stat cs {};
    // Equal device and inode numbers mean the same file, even when it is reached by another path
    // such as a hard link.
    if (have_running && ::stat(candidate.c_str(), &cs) == 0 && cs.st_dev == running.st_dev &&
        cs.st_ino == running.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace halvo::shell
