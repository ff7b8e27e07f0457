/*
 * Runs one-shot jobs at wall-clock times from a single timer task. jobs_ holds each pending job by
 * id and queue_ orders the same ids by time, so the two must change together. schedule_task files
 * a job and rearms the timer if it comes first; wait_loop starts what is due, sleeps until the
 * next job or the longest wait, and looks again. Jobs may be filed before start, which arms the
 * timer for them.
 */
#include "vexo/agent/scheduler.h"

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/agent/agent_context.h"
#include "vexo/agent/background_tasks.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vexo {

namespace json = boost::json;

void SchedulerManager::start() {
  if (running_) return;
  running_ = true;
  spdlog::info("Scheduler started");
  rearm();
}

void SchedulerManager::stop() {
  if (!running_) return;
  running_ = false;
  if (timer_.running()) timer_.cancel();
  armed_for_.reset();
  spdlog::info("Scheduler stopped");
}

std::string SchedulerManager::schedule_task(SchedulerJob job, std::optional<time_point> run_at,
                                            std::optional<std::chrono::duration<double>> delay,
                                            std::optional<std::string> job_id, json::object kwargs,
                                            std::string name) {
  std::string id;
  if (job_id) {
    id = *job_id;
  } else {
    thread_local boost::uuids::random_generator gen;
    id = boost::uuids::to_string(gen()).substr(0, 8);
  }
  time_point at = net::system_now();
  if (run_at) {
    at = *run_at;
  } else if (delay) {
    at += std::chrono::duration_cast<std::chrono::system_clock::duration>(*delay);
  }
  // The replaced job's key is rebuilt from its stored time and order; left in place, it would
  // start the new job at the old time.
  if (auto old = jobs_.find(id); old != jobs_.end()) queue_.erase(Key{old->second.at, old->second.order});
  // The counter keeps keys distinct, so jobs with equal times run in the order they were
  // scheduled.
  const std::uint64_t order = next_order_++;
  jobs_[id] = Job{std::move(job), at, order, std::move(kwargs), std::move(name)};
  queue_.emplace(Key{at, order}, id);
  // Only an earlier job has to disturb the sleep; a later one is found when the loop next wakes.
  if (running_ && (!armed_for_ || at < *armed_for_)) rearm();
  return id;
}

bool SchedulerManager::cancel_task(const std::string& job_id) {
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return false;
  queue_.erase(Key{it->second.at, it->second.order});
  jobs_.erase(it);
  return true;
}

json::array SchedulerManager::get_scheduled_tasks() const {
  json::array out;
  for (const auto& [key, id] : queue_) {
    const auto& job = jobs_.at(id);
    out.push_back(json::object{{"id", id}, {"next_run", utc_iso_time(job.at)}, {"name", job.name}});
  }
  return out;
}

// One waiting task at a time, armed for the earliest job (or the longest wait).
void SchedulerManager::rearm() {
  if (!running_) return;
  // Without this, two loops would wait side by side.
  if (timer_.running()) timer_.cancel();
  armed_for_ = queue_.empty() ? std::nullopt : std::optional<time_point>(queue_.begin()->first.first);
  timer_ = net::Task::start("scheduler timer", wait_loop());
}

net::awaitable<void> SchedulerManager::wait_loop() {
  while (running_) {
    run_due();
    const auto now = net::system_now();
    std::chrono::steady_clock::duration wait = kSchedulerMaxWait;
    if (!queue_.empty()) {
      const auto until = queue_.begin()->first.first - now;
      if (until < wait) wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(until);
      armed_for_ = queue_.begin()->first.first;
    } else {
      armed_for_.reset();
    }
    // A job may have come due since run_due read the clock, which makes the wait negative.
    if (wait < std::chrono::steady_clock::duration::zero()) wait = {};
    co_await net::sleep_for(sleep, wait);
  }
}

// Starts every job whose time has come, earliest first, each in the background task group.
void SchedulerManager::run_due() {
  const auto now = net::system_now();
  while (!queue_.empty() && queue_.begin()->first.first <= now) {
    const std::string id = queue_.begin()->second;
    queue_.erase(queue_.begin());
    // The job leaves both maps before it starts, so its id is free again while it runs.
    auto node = jobs_.extract(id);
    // The task group logs a job that fails.
    auto body = [](Job job) -> net::awaitable<void> { co_await job.run(std::move(job.kwargs)); };
    start_background_task("scheduled job " + id, body(std::move(node.mapped())));
  }
}

}  // namespace vexo
