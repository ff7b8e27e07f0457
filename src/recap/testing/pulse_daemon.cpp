/*
 * Runs a private sound server in a temporary directory and plays raw files into it through child
 * processes. The constructor writes the server's script and points this process's environment at
 * the directory; children are given the current environment, so server, pactl and pacat agree on
 * the socket. start() polls until the server answers. The destructor stops the players, then the
 * server, then deletes the directory.
 */
#include "pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "process/spawn.h"

namespace halvo::recap::testing {
namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  process::Spec spec;
  spec.argv = argv;
  spec.env = process::Environment::current();
  spec.out = process::Stream::append_to(log);
  spec.err = process::Stream::same_as_stdout();
  spec.own_process_group = false;
  try {
    return process::spawn(spec).pid;
  } catch (const std::system_error&) {
    return -1;
  }
}

void kill_wait(pid_t pid) {
  // kill() with 0 or a negative pid addresses a group or many processes, so the -1 of a failed
  // spawn must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Gives the child about one second, 50 polls of 20 ms, to end by itself before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, "/dev/null");
  if (pid < 0) return -1;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  // A program ended by a signal has no exit status and counts as -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

PulseDaemon::PulseDaemon(bool start_now) {
  char tmpl[] = "/tmp/recap-pulse-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ / "runtime");
  std::filesystem::create_directories(dir_ / "home");
  {
    std::ofstream pa(dir_ / "default.pa");
    pa << "load-module module-native-protocol-unix\n"
       << "load-module module-null-sink sink_name=" << kSysSink << " rate=48000 channels=1\n"
       << "load-module module-null-sink sink_name=" << kMicSink << " rate=48000 channels=1\n"
       << "set-default-sink " << kSysSink << "\n";
  }
  // setenv() acts on the whole process, so a second object would redirect the clients of the
  // first.
  const std::string runtime = (dir_ / "runtime").string();
  ::setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + runtime + "/native").c_str(), 1);
  ::setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
  ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
  if (start_now) start();
}

bool PulseDaemon::start() {
  // Without a directory there is nothing to start from, and a child already spawned is not spawned
  // twice.
  if (dir_.empty() || pid_ > 0) return running();
  error_.clear();
  pid_ = spawn({"pulseaudio", "--system=false", "-n", "--exit-idle-time=-1", "--daemonize=no",
                "--disable-shm=yes", "--realtime=no", "--high-priority=no", "--log-target=stderr",
                "-F", (dir_ / "default.pa").string()},
               (dir_ / "pulseaudio.log").string());
  if (pid_ < 0) {
    error_ = "pulseaudio could not be started";
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    if (run_program({"pactl", "info"}) == 0) {
      ready_ = true;
      return true;
    }
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child is reaped here; clearing pid_ keeps the destructor from signalling a pid that
      // may be reused, and lets start() be called again.
      pid_ = -1;
      error_ = "pulseaudio exited at start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "pulseaudio did not answer";
  return false;
}

pid_t PulseDaemon::play(const std::string& sink, const std::filesystem::path& raw) {
  pid_t p = spawn({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                   "--latency-msec=20", "-d", sink, raw.string()},
                  (dir_ / "pacat.log").string());
  if (p > 0) players_.push_back(p);
  return p;
}

void PulseDaemon::stop_player(pid_t pid) {
  kill_wait(pid);
  players_.erase(std::remove(players_.begin(), players_.end(), pid), players_.end());
}

PulseDaemon::~PulseDaemon() {
  for (auto p : players_) kill_wait(p);
  kill_wait(pid_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace halvo::recap::testing
