#include "vexo/tools/blocking_job.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/runtime.h"

namespace vexo::tools {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The library reads its field without locks while it works; ours is an atomic store.
void set_field(int* field) { std::atomic_ref<int>(*field).store(1); }

// Ends when `flag` is set or when it is cancelled (the job finished, or the caller went away),
// and raises `stop` either way.
boost::asio::awaitable<void> watch(StopFlag* flag, std::shared_ptr<JobStop> stop) {
  co_await flag->wait_for(std::chrono::hours(24 * 365));
  stop->raise();
}

}  // namespace

void JobStop::raise() {
  std::lock_guard lock(mutex_);
  flag_.store(true);
  for (int* f : fields_) set_field(f);
}

JobStop::Link::Link(const JobStop& stop, int& field) : stop_(stop), field_(field) {
  std::lock_guard lock(stop_.mutex_);
  stop_.fields_.push_back(&field_);
  if (stop_.flag_.load()) set_field(&field_);
}

JobStop::Link::~Link() {
  std::lock_guard lock(stop_.mutex_);
  std::erase(stop_.fields_, &field_);
}

boost::asio::awaitable<std::optional<std::string>> run_stoppable(
    ToolContext& ctx, std::function<std::string(const JobStop& stop)> job) {
  auto stop = std::make_shared<JobStop>();
  StopFlag local;
  StopFlag* flag = ctx.stop() ? ctx.stop() : &local;
  if (flag->is_set()) co_return std::nullopt;
  auto work = [&job, &stop] { return job(*stop); };
  auto result = co_await (watch(flag, stop) || net::offload(std::move(work)));
  if (result.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(result));
}

}  // namespace vexo::tools
