#include "vexo/tools/blocking_job.h"

#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/runtime.h"

namespace vexo::tools {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Ends when `flag` is set or when it is cancelled (the job finished, or the caller went away),
// and raises `stop` either way.
boost::asio::awaitable<void> watch(StopFlag* flag, std::shared_ptr<std::atomic<bool>> stop) {
  co_await flag->wait_for(std::chrono::hours(24 * 365));
  stop->store(true);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> run_stoppable(
    ToolContext& ctx, std::function<std::string(const std::atomic<bool>& stop)> job) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  StopFlag local;
  StopFlag* flag = ctx.stop() ? ctx.stop() : &local;
  if (flag->is_set()) co_return std::nullopt;
  auto work = [&job, &stop] { return job(*stop); };
  auto result = co_await (watch(flag, stop) || net::offload(std::move(work)));
  if (result.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(result));
}

}  // namespace vexo::tools
