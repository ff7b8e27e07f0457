/*
 * Keeps one backend running and reachable on its port. A first thread spawns it and records its
 * pid in BACKEND_PROCESS; the watchdog thread then probes that pid and, after enough failed probes
 * in a row, restarts it by killing the old group, freeing the port, spawning and waiting for a
 * connection. BACKEND_PROCESS ties the parts together: while it is empty the watchdog does
 * nothing, so a backend ended through kill_backend_for is not brought back by it. Both threads are
 * detached.
 */
#include "supervisor/supervision.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "framework/random.h"
#include "shell_state.h"
#include "supervisor/launch.h"
#include "supervisor/logs.h"
#include "supervisor/process_util.h"
#include "timing.h"

namespace halvo::shell {

namespace {

// Sets the two fixed digits of a version 4 UUID, without dashes. The digit at 16 keeps its low two
// bits and becomes 8, 9, a or b: f is 15, 15 & 3 is 3, and 8 + 3 gives b.
std::string uuid_v4_hex() {
  std::string h = fw::random_hex(16);
  static constexpr char kHex[] = "0123456789abcdef";
  h[12] = '4';
  int variant = 8 + (std::stoi(h.substr(16, 1), nullptr, 16) & 3);
  h[16] = kHex[variant];
  return h;
}

// Connects without blocking, so that the caller's timeout applies instead of the system's much
// longer one.
bool connect_with_timeout(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // The socket becomes writable on failure as well as on success; SO_ERROR tells a refused
    // connection from an open one. A timeout makes poll return 0 and leaves `ok` false.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The executables that count as our backend, for freeing the port.
std::vector<std::filesystem::path> our_executables() {
  return backend_executables(BACKEND_RESOURCE_DIR.load());
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

uint16_t backend_port() { return BACKEND_PORT.load(); }

std::string ensure_backend_token() {
  // The lock covers both the check and the creation, so two threads asking at once get the same
  // token. A restarted backend receives that token again.
  std::lock_guard lock(BACKEND_TOKEN.mutex);
  if (!BACKEND_TOKEN.value) BACKEND_TOKEN.value = uuid_v4_hex() + uuid_v4_hex();
  return *BACKEND_TOKEN.value;
}

// Frees the port from a backend left by an earlier run: SIGTERM, a pause, then SIGKILL if the port
// is still taken.
void reclaim_port(uint16_t port) {
  if (port_is_free(port)) return;
  // The listener may be the backend this instance runs, which must not be taken for a stale one. A
  // restart therefore has to clear BACKEND_PROCESS before it comes here.
  if (BACKEND_PROCESS.load()) {
    print_err("[HalvoPhone] reclaim_port(" + std::to_string(port) +
              ") skipped — backend is already tracked by this instance");
    return;
  }
  print_err("[HalvoPhone] Port " + std::to_string(port) +
            " is occupied — reclaiming from stale process");
  auto listed = listening_pids(port);
  // Without lsof the listeners are unknown, so nothing is signalled and the port stays as it is.
  if (!listed) return;
  auto executables = our_executables();
  std::vector<pid_t> pids;
  for (pid_t pid : *listed) {
    if (!is_own_backend_process(pid, executables)) {
      print_err("[HalvoPhone] PID " + std::to_string(pid) + " listens on port " +
                std::to_string(port) + " but is not this program's backend; it is left running");
      continue;
    }
    print_err("[HalvoPhone] Killing stale process PID " + std::to_string(pid) + " on port " +
              std::to_string(port));
    ::kill(pid, SIGTERM);
    pids.push_back(pid);
  }
  sleep_for(intervals().reclaim_term_wait);
  if (port_is_free(port)) return;
  // Only processes recognised above are in this list, so a foreign listener that still holds the
  // port is not killed.
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  sleep_for(intervals().reclaim_kill_wait);
}

// An accepted connection is enough to count as ready; no request is sent. The call blocks its
// thread until then or until the attempts run out.
bool wait_for_backend(uint16_t port) {
  for (int attempt = 1; attempt <= kReadyAttempts; ++attempt) {
    if (connect_with_timeout(port, intervals().ready_connect_timeout)) {
      print_err("[HalvoPhone] Backend ready on port " + std::to_string(port) + " (attempt " +
                std::to_string(attempt) + ")");
      return true;
    }
    // Reports attempts 1, 11, 21 and so on, to keep the log short.
    if (attempt % 10 == 1) {
      print_err("[HalvoPhone] Waiting for backend... (attempt " + std::to_string(attempt) + ")");
    }
    sleep_for(intervals().ready_retry_pause);
  }
  print_err("[HalvoPhone] Backend failed to start after 30s");
  return false;
}

// Polls every 10 ms and reaps the process if it is a child. The deadline is tested after the
// check, so even a bound of zero looks once.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    // Not our child (any more): only its existence can be asked.
    if (r < 0 && errno == ECHILD && ::kill(pid, 0) != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Also reaps the backend when it has ended, so its exit reason is logged by the one call that
// collects it. Later calls get an error from waitpid and fall through to the existence check. The
// pid stays recorded, which lets the watchdog go on counting failed probes.
bool is_backend_alive() {
  auto pid = BACKEND_PROCESS.load();
  if (!pid) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(*pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  if (r == *pid) {
    std::string id = std::to_string(*pid);
    // The exit code has a meaning only after a normal exit, so death by a signal is told apart
    // first.
    if (WIFSIGNALED(status)) {
      std::string sig = std::to_string(WTERMSIG(status));
      print_err("[HalvoPhone] Watchdog: backend PID " + id + " killed by signal " + sig);
      append_supervisor_line("[Watchdog] Backend PID " + id + " killed by signal " + sig);
    } else {
      std::string code = std::to_string(WEXITSTATUS(status));
      print_err("[HalvoPhone] Watchdog: backend PID " + id + " exited with code " + code);
      append_supervisor_line("[Watchdog] Backend PID " + id + " exited with code " + code);
    }
    return false;
  }
  // Not (or no longer) our child: only the process's existence can be asked.
  return ::kill(*pid, 0) == 0;
}

void kill_backend_for(std::string_view reason) {
  // Held until the group has been killed: a second caller waits here, then finds no pid and
  // returns without signalling anything.
  std::lock_guard lock(BACKEND_PROCESS.mutex);
  std::optional<pid_t> pid = BACKEND_PROCESS.value;
  BACKEND_PROCESS.value.reset();
  if (!pid) return;
  std::string id = std::to_string(*pid);
  print_err("[HalvoPhone] Killing backend (PID: " + id + ") reason=" + std::string(reason));
  append_supervisor_line("[Watchdog] Killing backend PID " + id + " reason=" + std::string(reason));
  ::kill(-*pid, SIGTERM);
  // Returns as soon as the backend is gone, so a quick exit does not use up the whole grace
  // period. The result is not needed, because the SIGKILL follows either way.
  wait_for_exit(*pid, intervals().kill_grace);
  // Whatever of its group is left gets no more time.
  ::kill(-*pid, SIGKILL);
}

// The order matters: the kill clears the recorded pid, without which reclaim_port would skip its
// work, and the port must be free before the new backend tries to bind it.
bool restart_backend(uint16_t port) {
  print_err("[HalvoPhone] Watchdog: restarting backend on port " + std::to_string(port));
  kill_backend_for("watchdog-restart");
  reclaim_port(port);
  auto R = BACKEND_RESOURCE_DIR.load();
  auto A = BACKEND_APP_DATA_DIR.load();
  auto child = spawn_backend(port, R, A);
  if (!child) {
    print_err("[HalvoPhone] Watchdog: failed to respawn backend");
    return false;
  }
  // Recorded before the wait, so a backend that is slow to accept connections is still known to
  // the watchdog and to kill_backend_for.
  BACKEND_PROCESS.store(child->pid);
  print_err("[HalvoPhone] Watchdog: backend respawned (PID: " + std::to_string(child->pid) + ")");
  return wait_for_backend(port);
}

// The detached thread keeps a reference to `app`, which must therefore outlive it.
void start_watchdog(uint16_t port, fw::AppHandle& app) {
  std::thread([port, &app] {
    const Intervals& iv = intervals();
    sleep_for(iv.watchdog_initial_delay);
    int failed_probes = 0;
    int failed_restarts = 0;
    while (true) {
      // Leaving the thread also ends a backend that it respawned, through the parent-death signal.
      if (SHUTTING_DOWN.load()) {
        print_err("[HalvoPhone] Watchdog: shutting down");
        return;
      }
      sleep_for(failed_restarts >= kWatchdogSlowAfterFailedRestarts ? iv.watchdog_slow_period
                                                                    : iv.watchdog_period);
      // Asked again because the shutdown may have begun during the sleep; a restart now would
      // leave a new backend behind.
      if (SHUTTING_DOWN.load()) return;
      if (!BACKEND_PROCESS.load()) continue;
      if (is_backend_alive()) {
        // Both counters count failures in a row, so one good probe clears them and brings back the
        // normal period.
        failed_probes = 0;
        failed_restarts = 0;
        continue;
      }
      ++failed_probes;
      // Probes are one watchdog period apart, so the restart comes several periods after the first
      // failed probe.
      if (failed_probes < kWatchdogDeadProbes) {
        print_err("[HalvoPhone] Watchdog: health check failed (" + std::to_string(failed_probes) +
                  "/4), rechecking...");
        continue;
      }
      print_err("[HalvoPhone] Watchdog: backend is dead (failed " + std::to_string(failed_probes) +
                " checks), restarting...");
      failed_probes = 0;
      if (restart_backend(port)) {
        failed_restarts = 0;
        (void)app.emit(kBackendRestartedEvent, nullptr);  // no window to tell is no failure
        print_err("[HalvoPhone] Watchdog: backend restarted successfully");
      } else {
        ++failed_restarts;
        print_err("[HalvoPhone] Watchdog: restart failed (" + std::to_string(failed_restarts) +
                  " consecutive)");
      }
    }
  }).detach();
}

void start_backend_thread(uint16_t port, std::optional<std::filesystem::path> resource_dir,
                          std::optional<std::filesystem::path> app_data_dir) {
  std::thread([port, R = std::move(resource_dir), A = std::move(app_data_dir)] {
    auto child = spawn_backend(port, R, A);
    if (!child) {
      print_err("[HalvoPhone] WARNING: Backend failed to start!");
    } else {
      // From here on the watchdog takes notice of the backend; until then its rounds are skipped.
      BACKEND_PROCESS.store(child->pid);
    }
    (void)wait_for_backend(port);
    // The backend's parent-death signal is tied to this thread: it stays for good.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // The predicate is always false, so a spurious wake-up goes straight back to waiting.
    cv.wait(lock, [] { return false; });
  }).detach();
}

}  // namespace halvo::shell
