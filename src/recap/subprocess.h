// The capture engine's outside programs (`pactl`, `parec`), started through the program's one
// child-process helper: an argument vector (no shell), this process's environment, a process
// group of their own, standard output on a pipe, standard error on a second pipe when asked,
// and SIGTERM when the thread that started them ends, so that they never outlive the source
// that reads them, nor the program when it is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "process/spawn.h"
#include "result.h"

namespace halvo::recap {

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(process::Child child) : child_(std::move(child)) {}
  ChildProcess(ChildProcess&& o) noexcept : child_(std::move(o.child_)) { o.child_.pid = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();

  // Looks the program up on PATH. Standard error goes to the null device unless `keep_stderr`.
  // The error is the operating system's text.
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv, bool keep_stderr = false);

  pid_t pid() const { return child_.pid; }
  int stdout_fd() const { return child_.out.get(); }
  int stderr_fd() const { return child_.err.get(); }
  // SIGKILL to the child's process group, then reap it. Errors are ignored.
  void kill_and_reap();
  // Waits for the child to exit; returns its wait status, or -1.
  int wait();
  // What the child has written to its standard error so far (at most `max` bytes), without
  // waiting; empty unless it was kept.
  std::string stderr_text(std::size_t max = 4096);

 private:
  process::Child child_;
};

struct RunOutput {
  bool ran = false;      // the program could be started
  bool success = false;  // it exited with status 0 in time
  std::string out;
  std::string err;  // the first 4 KiB of its standard error
};

// Runs a program and collects its standard output and error, killing it after `timeout`.
RunOutput run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace halvo::recap
