/*
 * Turns a script call into an osascript child process and the child's result into an outcome, and
 * keeps the process-wide choice of runner. A failed start becomes an outcome too, so callers look
 * at its kind rather than catch std::system_error. Other exceptions pass through.
 */
#include "vexo/tools/osa_process.h"

#include <system_error>

#include "vexo/config/child_env.h"
#include "vexo/tools/child_run.h"

namespace vexo::tools {

namespace asio = boost::asio;
using automation::OsaOutcome;

namespace {

// Returned by reference so that ScopedOsaRunner can both read and replace the pointer; null means
// the process runner.
automation::OsaRunner*& installed() {
  static automation::OsaRunner* runner = nullptr;
  return runner;
}

}  // namespace

asio::awaitable<OsaOutcome> ProcessOsaRunner::execute(automation::OsaCall call) {
  ChildRun run;
  run.spec.argv = {"osascript"};
  if (call.language != "AppleScript") {
    run.spec.argv.push_back("-l");
    run.spec.argv.push_back(call.language);
  }
  run.spec.argv.push_back("-e");
  run.spec.argv.push_back(call.script);
  run.spec.env = env_ ? *env_ : config::child_environment();
  // Zero or a negative time-out becomes one second.
  run.timeout = std::chrono::seconds(call.timeout_s > 0 ? call.timeout_s : 1);
  if (!call.track_as.empty()) run.track_as = call.track_as;
  run.sequence_id = call.sequence_id;
  OsaOutcome o;
  std::string failure;
  try {
    ChildResult r = co_await run_child(std::move(run));
    o.kind = r.timed_out ? OsaOutcome::Kind::TimedOut : OsaOutcome::Kind::Exited;
    o.status = r.status;
    o.out = std::move(r.out);
    o.err = std::move(r.err);
    co_return o;
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  o.kind = OsaOutcome::Kind::StartFailed;
  o.err = std::move(failure);
  co_return o;
}

automation::OsaRunner& osa_runner() {
  static ProcessOsaRunner process;
  return installed() ? *installed() : process;
}

ScopedOsaRunner::ScopedOsaRunner(automation::OsaRunner& runner) : previous_(installed()) {
  installed() = &runner;
}

// Puts back what was installed before, so nested scopes must end in reverse order.
ScopedOsaRunner::~ScopedOsaRunner() { installed() = previous_; }

}  // namespace vexo::tools
