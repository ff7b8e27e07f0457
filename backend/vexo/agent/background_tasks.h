// The agent's detached work: background turns (a window's queued chats, runs for all windows)
// and the clean-up a stop sets off. They all run in one task group, so that shutdown stops
// them together: asked to stop, waited for within a bound, then cancelled.
// Thread: the loop thread only.
#pragma once

#include <string>

#include "net/task.h"

namespace vexo {

net::TaskGroup& background_tasks();

// Starts `body` in the group under "<name> #<n>" (n counts up, so no task replaces another)
// and returns that name. Ended tasks are forgotten as new ones start.
std::string start_background_task(const std::string& name, net::awaitable<void> body);

// The same, answering the task too, for a caller that tells whether it still runs or ends it.
struct StartedTask {
  std::string name;
  net::Task task;
};
StartedTask start_tracked_background_task(const std::string& name, net::awaitable<void> body);

}  // namespace vexo
