// Child processes started with an argument vector (no shell), each leading its own process
// group, with standard output on a pipe, standard error on a second pipe when asked, and
// standard input on the null device.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "result.h"

namespace halvo::recap {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int out_fd, int err_fd = -1) : pid_(pid), out_(out_fd), err_(err_fd) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();

  // Looks the program up on PATH. Standard error goes to the null device unless `keep_stderr`.
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv, bool keep_stderr = false);

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // SIGKILL to the child's process group, then reap it. Errors are ignored.
  void kill_and_reap();
  // Waits for the child to exit; returns its wait status, or -1.
  int wait();
  // What the child has written to its standard error so far (at most `max` bytes), without
  // waiting; empty unless it was kept.
  std::string stderr_text(std::size_t max = 4096);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

struct RunOutput {
  bool ran = false;      // the program could be started
  bool success = false;  // it exited with status 0 in time
  std::string out;
};

// Runs a program and collects its standard output, killing it after `timeout`.
RunOutput run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace halvo::recap
