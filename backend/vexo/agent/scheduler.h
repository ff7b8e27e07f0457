// The in-process job scheduler: one-shot jobs at a wall-clock time, run in the background task
// group. One timer waits for the earliest job; it re-reads the wall clock on each wake and
// wakes at least every kSchedulerMaxWait, so a clock step or a suspend is noticed. Started
// once by the deferred start-up, stopped at shutdown.
// Thread: the loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "net/sleep.h"
#include "net/task.h"

namespace vexo {

inline constexpr std::chrono::seconds kSchedulerMaxWait{60};

using SchedulerJob = std::function<boost::asio::awaitable<void>(boost::json::object kwargs)>;

class SchedulerManager {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // Starts the scheduler once (a second call does nothing); logs "Scheduler started".
  void start();
  // Shuts a running scheduler down without waiting for running jobs and logs "Scheduler
  // stopped"; does nothing when it does not run. Pending jobs stay for a later start.
  void stop();
  bool running() const { return running_; }

  // Schedules `job` with `kwargs` at `run_at`, else now plus `delay`, else now; the id
  // defaults to the first 8 characters of a new UUID v4, and a job of the same id is replaced.
  // Returns the id.
  std::string schedule_task(SchedulerJob job, std::optional<time_point> run_at = std::nullopt,
                            std::optional<std::chrono::duration<double>> delay = std::nullopt,
                            std::optional<std::string> job_id = std::nullopt,
                            boost::json::object kwargs = {}, std::string name = "");
  // False when no such job is pending.
  bool cancel_task(const std::string& job_id);
  // {id, next_run (ISO 8601 in UTC), name} of each pending job, earliest first.
  boost::json::array get_scheduled_tasks() const;

  // The timer's sleep; tests put a stepped one in its place.
  net::SleepFn sleep;

 private:
  struct Job {
    SchedulerJob run;
    time_point at;
    std::uint64_t order = 0;
    boost::json::object kwargs;
    std::string name;
  };
  using Key = std::pair<time_point, std::uint64_t>;

  void rearm();
  boost::asio::awaitable<void> wait_loop();
  void run_due();

  bool running_ = false;
  std::map<std::string, Job> jobs_;
  std::map<Key, std::string> queue_;  // (time, order) → id
  std::uint64_t next_order_ = 0;
  std::optional<time_point> armed_for_;
  net::Task timer_;
};

}  // namespace vexo
