// A child process that a tool starts and waits for. It leads its own process group; its
// standard output and error are read as they come, each kept up to a cap; at its time-out, or
// when the tool call is cancelled, the whole group is ended (SIGTERM, then SIGKILL after
// kTerminateGrace) and the child is reaped, so nothing it started outlives the call.
// Thread: the loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "process/spawn.h"

namespace vexo::tools {

inline constexpr std::size_t kChildOutputCap = 4u << 20;  // bytes kept of each stream

struct ChildRun {
  halvo::process::Spec spec;  // its standard output and error are piped whatever they say
  std::chrono::milliseconds timeout{60'000};
  std::size_t cap = kChildOutputCap;
  // When set, the child is in the tracked-process registry under this label while it runs,
  // tagged with `sequence_id`, so that a stop of the conversation reaches it.
  std::optional<std::string> track_as;
  std::string sequence_id;
};

struct ChildResult {
  int status = 0;  // exit code, or minus the signal that ended it
  std::string out;
  std::string err;
  bool timed_out = false;  // ended at the time-out; `status` then means nothing
};

// Runs the child to its end or its time-out. Throws std::system_error when it cannot start.
// When the awaiting coroutine is cancelled, the group is ended in the background and the
// cancellation goes on.
boost::asio::awaitable<ChildResult> run_child(ChildRun run);

// Ends the process group led by `pid` (a child of this process not yet reaped): SIGTERM, up to
// `grace` for the leader to exit, SIGKILL to the group, then the leader is reaped. Returns its
// wait status.
boost::asio::awaitable<int> end_group(int pid, std::chrono::milliseconds grace);

}  // namespace vexo::tools
