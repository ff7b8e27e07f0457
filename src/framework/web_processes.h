// The web engine's helper processes (web content, network, GPU) are children of this process.
// They end once their connection to us closes, but nobody is left to wait for them when we
// exit or re-execute, so they would outlive the program as running or defunct processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace halvo::fw {

// Our children that the web engine started, found by their names.
std::vector<pid_t> web_process_children();

// Asks them to end (SIGTERM), waits for each `grace` at most, kills the rest (SIGKILL) and
// reaps them all. Any thread, once the windows no longer need them.
void end_web_processes(std::chrono::milliseconds grace);

}  // namespace halvo::fw
