// Blocking work of a tool (PDF, text recognition, zip archives) run off the event loop, ended
// early by the conversation's stop or by the caller's cancellation (the executor's time-out).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vexo/tools/tool_context.h"

namespace vexo::tools {

// The stop of one blocking job: raised once from the loop, read on the job's thread. A job
// checks it between its steps; a library that polls an abort field of its own inside one step
// (MuPDF's cookie) gets that field linked, so that the stop reaches it there too.
// Thread: raise() from any thread; the job's thread reads and links.
class JobStop {
 public:
  JobStop() = default;
  JobStop(const JobStop&) = delete;
  JobStop& operator=(const JobStop&) = delete;

  bool requested() const { return flag_.load(); }
  // The flag itself, for the readers that check it between steps.
  const std::atomic<bool>& flag() const { return flag_; }

  // Sets the flag and every linked abort field to 1.
  void raise();

  // While it lives, `field` is set to 1 when the stop is raised (at once when it already was).
  class Link {
   public:
    Link(const JobStop& stop, int& field);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

   private:
    const JobStop& stop_;
    int& field_;
  };

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex mutex_;
  mutable std::vector<int*> fields_;
};

// Runs `job` on the blocking pool. The job is handed a stop that is raised once the
// conversation is stopped or the caller is cancelled. Nullopt when the stop came first; the
// job has always ended when this returns.
boost::asio::awaitable<std::optional<std::string>> run_stoppable(
    ToolContext& ctx, std::function<std::string(const JobStop& stop)> job);

}  // namespace vexo::tools
