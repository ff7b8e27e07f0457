// The job scheduler's manager: started once by the deferred start-up, stopped at shutdown.
#pragma once

namespace vexo {

class SchedulerManager {
 public:
  // Starts the scheduler once (a second call does nothing); logs "Scheduler started".
  void start();
  // Shuts a running scheduler down without waiting for running jobs and logs "Scheduler
  // stopped"; does nothing when it does not run.
  void stop();
  bool running() const { return running_; }

 private:
  bool running_ = false;
};

}  // namespace vexo
