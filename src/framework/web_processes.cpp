/*
 * Finds the web engine's helpers by reading /proc and ends them, politely first and then by force.
 * end_web_processes takes the list once at its start, so a helper started later is not touched.
 */
#include "framework/web_processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace halvo::fw {

namespace {

// True once the child has ended and been reaped, by us or by whoever else watches it.
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for; counting it as ended spares the caller
  // the rest of the grace time.
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

std::vector<pid_t> web_process_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    // A process may end between the listing and this read; the text is then empty and the entry is
    // skipped below.
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = -1;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self && comm.rfind("WebKit", 0) == 0) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

void end_web_processes(std::chrono::milliseconds grace) {
  std::vector<pid_t> left = web_process_children();
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  // One deadline serves all helpers: with a grace of 200 ms, three that do not end take 200 ms
  // together, not 600.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(left, reaped);
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits without a time limit for the killed child. Only an interrupted wait is repeated; any
    // other error, such as a child already reaped, ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace halvo::fw
