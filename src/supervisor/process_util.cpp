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

#include "text/text.h"
#include "text_util.h"

extern char** environ;

namespace halvo::shell {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [key, value] : overrides) {
    std::string prefix = key + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }),
              env.end());
    env.push_back(prefix + value);
  }
  return env;
}

[[noreturn]] void child_fail(int report_fd) {
  int err = errno;
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

fw::Result<Spawned> spawn_child(const SpawnSpec& spec) {
  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program.native());
  for (const auto& a : spec.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_environment(spec.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = spec.cwd.native();
  std::string program = spec.program.native();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], report[0], report[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (::pipe2(report, O_CLOEXEC) != 0 ||
      (spec.pipe_output &&
       (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0))) {
    std::string e = std::strerror(errno);
    close_all();
    return fw::make_error(e);
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::string e = std::strerror(errno);
    close_all();
    return fw::make_error(e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (spec.pipe_output) {
      if (::dup2(out_pipe[1], STDOUT_FILENO) < 0 || ::dup2(err_pipe[1], STDERR_FILENO) < 0) {
        child_fail(report[1]);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report[1]);
    // Nothing of ours leaks into the backend: every other descriptor closes on exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), envp.data());
    child_fail(report[1]);
  }
  ::close(report[1]);
  report[1] = -1;
  if (spec.pipe_output) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_pipe[1] = err_pipe[1] = -1;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  report[0] = -1;
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return fw::make_error(std::strerror(child_errno));
  }
  Spawned s;
  s.pid = pid;
  s.stdout_fd = out_pipe[0];
  s.stderr_fd = err_pipe[0];
  return s;
}

std::optional<std::string> run_for_output(const std::vector<std::string>& argv_in) {
  if (argv_in.empty()) return std::nullopt;
  std::vector<std::string> argv_s = argv_in;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  int report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], report[0], report[1], devnull}) {
      if (fd >= 0) ::close(fd);
    }
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvp(argv[0], argv.data());
    child_fail(report[1]);
  }
  ::close(out[1]);
  ::close(report[1]);
  if (devnull >= 0) ::close(devnull);
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) return std::nullopt;
  return text;
}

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

std::optional<std::vector<pid_t>> listening_pids(uint16_t port) {
  // Listening sockets only: clients of the port (this program's own web views among them)
  // are never taken.
  auto out = run_for_output({"lsof", "-ti", ":" + std::to_string(port), "-sTCP:LISTEN"});
  if (!out) return std::nullopt;
  return parse_pid_list(text::repair_utf8(*out), ::getpid());
}

bool port_is_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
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
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc + "/exe", ec);
  if (ec) return false;
  std::string exe_text = exe.native();
  const std::string deleted = " (deleted)";
  if (exe_text.size() > deleted.size() &&
      exe_text.compare(exe_text.size() - deleted.size(), deleted.size(), deleted) == 0) {
    exe_text.resize(exe_text.size() - deleted.size());
  }
  struct stat running {};
  bool have_running = ::stat((proc + "/exe").c_str(), &running) == 0;
  for (const auto& candidate : executables) {
    fs::path canonical = fs::weakly_canonical(candidate, ec);
    if (!ec && canonical.native() == exe_text) return true;
    struct stat cs {};
    if (have_running && ::stat(candidate.c_str(), &cs) == 0 && cs.st_dev == running.st_dev &&
        cs.st_ino == running.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace halvo::shell
