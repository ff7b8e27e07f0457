// Child processes started by tools, tagged with their conversation so that a stop reaches them.
// Each entry holds a pidfd of the child, so signals never reach a process that reused its pid,
// and ending a process does not reap it: whoever started the child keeps its exit status.
// Thread: the registry is the loop thread's (tools start their children there).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "process/spawn.h"

namespace vexo::tools {

inline constexpr std::size_t kMaxCmdChars = 200;
// How long kill_one and kill_all wait after asking a process to terminate, and again after
// killing it.
inline constexpr std::chrono::milliseconds kTerminateGrace{1000};

struct TrackedProcess {
  int pid = 0;
  std::string tool_name;
  std::string cmd;  // argv joined with blanks, at most kMaxCmdChars characters
  std::string sequence_id;
  double started_at = 0;  // seconds since the epoch
};

// Registers a running child of this process. When the child leads its own process group,
// signals go to the whole group. Returns false (and tracks nothing) when `pid` is not a live
// process. Registering a tracked pid again replaces its entry.
bool track(int pid, std::string tool_name, const std::vector<std::string>& argv,
           std::string sequence_id);
// Forgets a child (its tool has finished with it). False when it was not tracked.
bool untrack(int pid);

// Starts `spec` (the program itself, no shell) and tracks it under `tool_name` for
// `sequence_id` until it ends, when its entry goes by itself. The caller owns the child: it
// reads its pipes and reaps it. Throws as halvo::process::spawn does, tracking nothing.
halvo::process::Child run_tracked(std::string tool_name, halvo::process::Spec spec,
                                  std::string sequence_id);
// The same for a command line run by /bin/sh; the entry's cmd is the command's first
// kMaxCmdChars characters.
halvo::process::Child run_shell_tracked(std::string tool_name, const std::string& command,
                                        halvo::process::Spec spec, std::string sequence_id);

std::vector<TrackedProcess> tracked();
// [{pid, tool_name, cmd, sequence_id, started_at, age_seconds (one decimal)}, …]
boost::json::array list_active();

// False when `pid` is not tracked. Otherwise SIGTERM, up to `grace` for it to exit, SIGKILL
// if it is still running, up to `grace` more; then removed from the registry, and true.
boost::asio::awaitable<bool> kill_one(int pid, std::chrono::milliseconds grace = kTerminateGrace);
// Ends every tracked process at once as kill_one does (logging "kill_all: terminating <n>
// tracked subprocess(es)" when there are any) and empties the registry; returns how many.
boost::asio::awaitable<int> kill_all(std::chrono::milliseconds grace = kTerminateGrace);
// The same for the processes of one conversation only ("kill_by_sequence: terminating <n>
// tracked subprocess(es) for sequence <id>"); 0 for an empty id.
boost::asio::awaitable<int> kill_by_sequence(std::string sequence_id,
                                             std::chrono::milliseconds grace = kTerminateGrace);

}  // namespace vexo::tools
