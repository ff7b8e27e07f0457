#include "vexo/agent/background_tasks.h"

#include "net/runtime.h"

namespace vexo {

net::TaskGroup& background_tasks() {
  net::io();  // the loop is made first, so that it outlives the tasks' timers
  static net::TaskGroup group;
  return group;
}

StartedTask start_tracked_background_task(const std::string& name, net::awaitable<void> body) {
  static unsigned long long counter = 0;
  std::string unique = name + " #" + std::to_string(++counter);
  net::Task task = background_tasks().start(unique, std::move(body));
  return {std::move(unique), std::move(task)};
}

std::string start_background_task(const std::string& name, net::awaitable<void> body) {
  return start_tracked_background_task(name, std::move(body)).name;
}

}  // namespace vexo
