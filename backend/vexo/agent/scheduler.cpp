#include "vexo/agent/scheduler.h"

#include <spdlog/spdlog.h>

namespace vexo {

// The jobs (tasks, recurring tasks, memory compaction) come with the agent runtime; the
// manager already carries the lifecycle the start-up and shutdown rely on.
void SchedulerManager::start() {
  if (running_) return;
  running_ = true;
  spdlog::info("Scheduler started");
}

void SchedulerManager::stop() {
  if (!running_) return;
  running_ = false;
  spdlog::info("Scheduler stopped");
}

}  // namespace vexo
