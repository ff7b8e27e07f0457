// The script runner of the macOS tools as a child process: `osascript -e {script}` (with
// `-l JavaScript` for JavaScript) started through run_child, tracked under the call's label and
// conversation, ended with its process group at the time-out. Where `osascript` does not exist
// every run fails at start with "cannot start osascript: No such file or directory".
// Thread: the loop thread.
#pragma once

#include <optional>
#include <string>

#include "process/spawn.h"
#include "vexo/automation/osa.h"

namespace vexo::tools {

class ProcessOsaRunner : public automation::OsaRunner {
 public:
  // `env` (the program's child environment when absent) says where `osascript` is found.
  explicit ProcessOsaRunner(std::optional<halvo::process::Environment> env = std::nullopt)
      : env_(std::move(env)) {}
  boost::asio::awaitable<automation::OsaOutcome> execute(automation::OsaCall call) override;

 private:
  std::optional<halvo::process::Environment> env_;
};

// The runner every macOS tool and the permission routes use: a ProcessOsaRunner unless a test
// put its own in place.
automation::OsaRunner& osa_runner();

// For its life, `runner` is the one osa_runner() gives.
class ScopedOsaRunner {
 public:
  explicit ScopedOsaRunner(automation::OsaRunner& runner);
  ~ScopedOsaRunner();
  ScopedOsaRunner(const ScopedOsaRunner&) = delete;
  ScopedOsaRunner& operator=(const ScopedOsaRunner&) = delete;

 private:
  automation::OsaRunner* previous_;
};

}  // namespace vexo::tools
