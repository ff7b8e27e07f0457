/*
 * Adapts the process library to one blocking call: options become a spec, the spec is run under a
 * time limit, and the outcome is copied into a plain result.
 */
#include "vexo/services/process.h"

#include "vexo/config/child_env.h"

namespace vexo::services {

namespace fs = std::filesystem;
namespace hp = halvo::process;

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const fs::path& cwd) {
  return run_command(argv, timeout, cwd, RunOptions{});
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const fs::path& cwd, const RunOptions& opts) {
  hp::Spec spec;
  spec.argv = argv;
  // A given environment replaces the default one whole; the two are not merged.
  spec.env = opts.env ? *opts.env : config::child_environment();
  spec.cwd = cwd;
  spec.err = opts.discard_stderr ? hp::Stream::null() : hp::Stream::same_as_stdout();
  const auto r = hp::run_captured(std::move(spec), timeout);
  return CommandResult{r.exit_code, r.output, r.timed_out};
}

bool on_path(const std::string& name) {
  // Searches the default child environment's PATH, not one passed in RunOptions.
  return hp::find_program(name, config::child_environment().get("PATH").value_or("")).has_value();
}

}  // namespace vexo::services
