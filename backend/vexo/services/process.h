// Runs a program with an argument vector (no shell) and collects its output, bounded by a
// time-out. Blocking: call it through net::offload.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vexo::services {

struct CommandResult {
  int exit_code = -1;     // the exit status; -1 when it ended by a signal or timed out
  std::string output;     // standard output and standard error, interleaved
  bool timed_out = false;
};

// Starts argv[0] (looked up on PATH) in a process group of its own, with standard input from
// /dev/null. When it outlives `timeout`, its group is killed. Throws std::system_error when it
// cannot be started.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::filesystem::path& cwd = {});

// Whether `name` is an executable file in one of the folders of PATH.
bool on_path(const std::string& name);

}  // namespace vexo::services
