/*
 * Keeps a list of the child processes that tools have started, so that they can be shown and ended
 * singly, by sequence or all together. Each entry holds a pidfd, which stays bound to one process
 * even if its pid is used again. Starting a process through the run functions adds an entry and a
 * background task that removes it at exit. The kill functions copy the entries they want and pass
 * them to end_processes, which signals, waits and then drops them. The list has no lock, and
 * coroutines may change it at each suspension, so references into it must not be held across a
 * co_await.
 */
#include "vexo/tools/subprocess_registry.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "net/fd.h"
#include "net/runtime.h"

namespace vexo::tools {

namespace asio = boost::asio;
namespace json = boost::json;
using steady = std::chrono::steady_clock;

namespace {

// Copying an entry copies the number of the pidfd, not its ownership: only the registry's own
// entry may close it. A copy that must outlive a suspension needs a dup.
struct Entry {
  TrackedProcess info;
  int pidfd = -1;  // owned by the registry
  bool leads_group = false;
  // Tells entries apart when a pid is used again or tracked anew; code that resumes after a wait
  // looks for the serial, not the pid.
  std::uint64_t serial = 0;
};

// Starts at 1, so the default 0 of an Entry never matches a tracked one.
std::uint64_t next_serial = 1;

std::vector<Entry>& registry() {
  static std::vector<Entry> entries;
  return entries;
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd becomes readable when its process exits. The zero timeout makes this a question and not
// a wait.
bool has_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void send_signal(const Entry& e, int sig) {
  if (has_exited(e.pidfd)) return;
  // While the leader has not exited its pid, and so its group id, cannot be reused.
  if (e.leads_group) {
    ::kill(-e.info.pid, sig);
  } else {
    ::syscall(SYS_pidfd_send_signal, e.pidfd, sig, nullptr, 0);
  }
}

// At most `n` characters (code points) of UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t n) {
  // A byte of the form 10xxxxxx continues a character and is not counted. For "éa" with n = 1 the
  // bytes are C3 A9 61: the second is skipped, the third would start another character, and the
  // cut falls at index 2.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

double epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Waits until every process of `pidfds` has exited or `deadline` has passed.
asio::awaitable<void> wait_exited(const std::vector<int>& pidfds, steady::time_point deadline) {
  // The processes are awaited in turn under one shared deadline, so ten of them take no longer
  // than one. Those that exit meanwhile are passed over at once.
  for (const int fd : pidfds) {
    if (has_exited(fd)) continue;
    if (steady::now() >= deadline) co_return;
    co_await net::readable_before(fd, deadline);
  }
}

// SIGTERM, grace, SIGKILL, grace; then the entries are dropped from the registry. Works on
// its own copies of the pidfds: the registry's may be closed meanwhile by untrack.
asio::awaitable<void> end_processes(std::vector<Entry> targets, std::chrono::milliseconds grace) {
  std::vector<int> fds;
  for (auto& e : targets) {
    // `targets` was taken by value, so putting the duplicate here leaves the registry's entry as
    // it was.
    e.pidfd = ::dup(e.pidfd);
    if (e.pidfd >= 0) fds.push_back(e.pidfd);
  }
  // Where no duplicate could be made, the process gets no signal and its entry stays in the
  // registry.
  std::erase_if(targets, [](const Entry& e) { return e.pidfd < 0; });
  // The duplicates are closed on every way out, an exception from a wait included. It refers to
  // `fds`, so it has to be declared after it and is destroyed first.
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (const int fd : fds) ::close(fd);
    }
  } close_all{fds};
  for (const auto& e : targets) send_signal(e, SIGTERM);
  co_await wait_exited(fds, steady::now() + grace);
  // send_signal skips whatever has exited, so only those that outlived the first grace are killed.
  // The wait before it ends early once all are gone.
  for (const auto& e : targets) send_signal(e, SIGKILL);
  co_await wait_exited(fds, steady::now() + grace);
  auto& entries = registry();
  for (const auto& t : targets) {
    // The list may have changed during the waits, for instance through the task that untracks at
    // exit, so each entry is looked up again and may already be gone.
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return e.serial == t.serial; });
    if (it != entries.end()) {
      ::close(it->pidfd);
      entries.erase(it);
    }
  }
}

}  // namespace

bool track(int pid, std::string tool_name, const std::vector<std::string>& argv,
           std::string sequence_id) {
  if (pid <= 0) return false;
  // Opened before the old entry is touched: if this fails, the registry stays as it was.
  const int fd = pidfd_open(pid);
  if (fd < 0) return false;
  // A pid has at most one entry, so an earlier one is closed and replaced.
  untrack(pid);
  std::string cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += ' ';
    cmd += a;
  }
  Entry e;
  e.info = {pid, std::move(tool_name), cut_chars(cmd, kMaxCmdChars), std::move(sequence_id),
            epoch_seconds(net::system_now())};
  e.pidfd = fd;
  // True when the child started its own process group; signals then go to the whole group and
  // reach its children too.
  e.leads_group = ::getpgid(pid) == pid;
  e.serial = next_serial++;
  registry().push_back(std::move(e));
  return true;
}

bool untrack(int pid) {
  auto& entries = registry();
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.info.pid == pid; });
  if (it == entries.end()) return false;
  ::close(it->pidfd);
  entries.erase(it);
  return true;
}

namespace {

// Removes the entry of `serial` once its process has exited.
void untrack_at_exit(const Entry& e) {
  // The task waits on a duplicate, as the registry may close its own descriptor first.
  const int fd = ::dup(e.pidfd);
  if (fd < 0) return;
  net::spawn("untrack " + std::to_string(e.info.pid),
             [](int fd, std::uint64_t serial) -> asio::awaitable<void> {
               net::AsyncFd d(co_await asio::this_coro::executor, fd);
               if (const auto ec = co_await d.wait_readable()) throw boost::system::system_error(ec);
               auto& entries = registry();
               const auto it = std::find_if(entries.begin(), entries.end(),
                                            [&](const Entry& x) { return x.serial == serial; });
               if (it != entries.end()) {
                 ::close(it->pidfd);
                 entries.erase(it);
               }
             }(fd, e.serial));
}

}  // namespace

halvo::process::Child run_tracked(std::string tool_name, halvo::process::Spec spec,
                                  std::string sequence_id) {
  auto child = halvo::process::spawn(spec);
  if (track(child.pid, std::move(tool_name), spec.argv, std::move(sequence_id))) {
    // track appends and nothing suspends in between, so back() is the entry just made. The child
    // is returned even when tracking failed.
    untrack_at_exit(registry().back());
  }
  return child;
}

halvo::process::Child run_shell_tracked(std::string tool_name, const std::string& command,
                                        halvo::process::Spec spec, std::string sequence_id) {
  spec.argv = {"/bin/sh", "-c", command};
  auto child = halvo::process::spawn(spec);
  // The command itself is recorded in place of the shell and its -c, so that lists show what was
  // asked for.
  if (track(child.pid, std::move(tool_name), {command}, std::move(sequence_id))) {
    untrack_at_exit(registry().back());
  }
  return child;
}

std::vector<TrackedProcess> tracked() {
  std::vector<TrackedProcess> out;
  for (const auto& e : registry()) out.push_back(e.info);
  return out;
}

json::array list_active() {
  const double now = epoch_seconds(net::system_now());
  json::array out;
  for (const auto& e : registry()) {
    const auto& p = e.info;
    // The age is rounded to a tenth: 12.34 becomes 123.4, then 123, then 12.3.
    out.push_back(json::object{{"pid", p.pid},
                               {"tool_name", p.tool_name},
                               {"cmd", p.cmd},
                               {"sequence_id", p.sequence_id},
                               {"started_at", p.started_at},
                               {"age_seconds", std::round((now - p.started_at) * 10) / 10}});
  }
  return out;
}

asio::awaitable<bool> kill_one(int pid, std::chrono::milliseconds grace) {
  const auto& entries = registry();
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.info.pid == pid; });
  if (it == entries.end()) co_return false;
  // Copied before the first suspension, after which `it` may no longer be valid.
  std::vector<Entry> one(1, *it);
  co_await end_processes(std::move(one), grace);
  co_return true;
}

asio::awaitable<int> kill_all(std::chrono::milliseconds grace) {
  std::vector<Entry> targets = registry();
  if (targets.empty()) co_return 0;
  spdlog::info("kill_all: terminating {} tracked subprocess(es)", targets.size());
  // Passed as a copy, so the count below is still there; it is the number of processes targeted.
  co_await end_processes(targets, grace);
  co_return static_cast<int>(targets.size());
}


asio::awaitable<int> kill_by_sequence(std::string sequence_id, std::chrono::milliseconds grace) {
  // Processes tracked without a sequence have an empty id, and an empty request must not end them
  // all.
  if (sequence_id.empty()) co_return 0;
  std::vector<Entry> targets;
  for (const auto& e : registry()) {
    if (e.info.sequence_id == sequence_id) targets.push_back(e);
  }
  if (targets.empty()) co_return 0;
  spdlog::warn("kill_by_sequence: terminating {} tracked subprocess(es) for sequence {}",
               targets.size(), sequence_id);
  co_await end_processes(targets, grace);
  co_return static_cast<int>(targets.size());
}

}  // namespace vexo::tools
