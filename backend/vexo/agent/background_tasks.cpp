#include "vexo/agent/background_tasks.h"

#include "net/runtime.h"

namespace vexo {

net::TaskGroup& background_tasks() {
  net::io();  // the loop is made first, so that it outlives the tasks' timers
  static net::TaskGroup group;
  return group;
}

std::string start_background_task(const std::string& name, net::awaitable<void> body) {
  static unsigned long long counter = 0;
  std::string unique = name + " #" + std::to_string(++counter);
  background_tasks().start(unique, std::move(body));
  return unique;
}

}  // namespace vexo
