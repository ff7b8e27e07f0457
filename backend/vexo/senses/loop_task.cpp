#include "vexo/senses/loop_task.h"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/runtime.h"

namespace vexo::senses {

namespace asio = boost::asio;

LoopTask::LoopTask(asio::any_io_executor ex) : done_timer_(std::move(ex)) {
  done_timer_.expires_at(asio::steady_timer::time_point::max());
}

std::shared_ptr<LoopTask> LoopTask::spawn(std::string name, net::awaitable<void> body) {
  auto ex = net::io().get_executor();
  auto task = std::make_shared<LoopTask>(ex);
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(task->cancel_.slot(),
                                              [task, name = std::move(name)](std::exception_ptr e) {
                                                task->done_ = true;
                                                task->done_timer_.cancel();
                                                if (!e) return;
                                                try {
                                                  std::rethrow_exception(e);
                                                } catch (const boost::system::system_error& se) {
                                                  if (se.code() != asio::error::operation_aborted) {
                                                    spdlog::warn("{} ended: {}", name, se.what());
                                                  }
                                                } catch (const std::exception& other) {
                                                  spdlog::warn("{} ended: {}", name, other.what());
                                                }
                                              }));
  return task;
}

net::awaitable<void> LoopTask::stop(std::chrono::milliseconds grace,
                                    std::chrono::milliseconds bound) {
  if (done_) co_return;
  if (grace.count() > 0) {
    done_timer_.expires_after(grace);
    co_await done_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (done_) co_return;
  }
  cancel_.emit(asio::cancellation_type::terminal);
  if (done_) co_return;
  done_timer_.expires_after(bound);
  co_await done_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vexo::senses
