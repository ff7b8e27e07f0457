// Child processes and the backend port: starting a child in its own process group with the
// parent-death signal, running a helper for its output, and finding who listens on a port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/result.h"

namespace halvo::shell {

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;
  // Set, in order, on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  bool pipe_output = false;  // standard output and error to pipes; else inherited
};

struct Spawned {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// fork/exec: the child leads a new process group and gets SIGTERM when the calling thread
// ends. Fails with the operating system's error text when the program cannot be started.
fw::Result<Spawned> spawn_child(const SpawnSpec& spec);

// Runs a program found on PATH and collects its standard output; nothing when it cannot run.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv);

// Every positive whole number among the white-space separated pieces, once, in order, except
// `self`.
std::vector<pid_t> parse_pid_list(std::string_view text, pid_t self);

// The processes that listen on 127.0.0.1:port, as lsof reports them; nothing when lsof
// cannot run.
std::optional<std::vector<pid_t>> listening_pids(uint16_t port);

// Whether a listening socket can be bound on 127.0.0.1:port (address reuse on).
bool port_is_free(uint16_t port);

// Whether `pid` runs as this user one of `executables`: only such a process is ended when
// the port must be freed.
bool is_own_backend_process(pid_t pid, const std::vector<std::filesystem::path>& executables);

}  // namespace halvo::shell
