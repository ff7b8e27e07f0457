// Runs a program with an argument vector (no shell) and collects its output, bounded by a
// time-out. Blocking: call it through net::offload.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process/spawn.h"

namespace vexo::services {

struct CommandResult {
  int exit_code = -1;     // the exit status; -1 when it ended by a signal or timed out
  std::string output;     // standard output and standard error, interleaved
  bool timed_out = false;
};

struct RunOptions {
  bool discard_stderr = false;  // standard error goes to /dev/null instead of the output
  // The child's environment; config::child_environment() when not given.
  std::optional<halvo::process::Environment> env;
};

// Starts argv[0] (looked up on PATH) in a process group of its own, with standard input from
// /dev/null. When it outlives `timeout`, its group is killed. Throws std::system_error when it
// cannot be started.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::filesystem::path& cwd = {});
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::filesystem::path& cwd, const RunOptions& opts);

// Whether `name` is an executable file in one of the folders of PATH.
bool on_path(const std::string& name);

}  // namespace vexo::services
