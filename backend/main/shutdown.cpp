// The ordered, bounded shutdown.
#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "main/lifespan.h"
#include "main/lifespan_internal.h"
#include "net/runtime.h"
#include "net/task.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/agent/hooks.h"
#include "vexo/database/settings_db.h"
#include "vexo/integrations/discord_client.h"
#include "vexo/integrations/telegram_client.h"
#include "vexo/coding/opencode_manager.h"
#include "vexo/lsp/lsp_manager.h"
#include "vexo/automation/devtools_client.h"
#include "vexo/mcp/mcp_manager.h"
#include "vexo/skills/office/pdf_renderer.h"
#include "vexo/search/indexer.h"
#include "vexo/terminals/terminals.h"
#include "vexo/tools/subprocess_registry.h"

namespace vexo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---- Shutdown ----

namespace {

// Set by the first shutdown() and cleared only by reset_lifespan_for_tests, so the steps run once
// per process.
bool shutting_down = false;

// `error` has a meaning only when `finished` is true, where null means success. A time-out leaves
// `finished` false and `error` null.
struct Outcome {
  bool finished = false;
  std::exception_ptr error;
};

// Runs `op` as its own task for at most `limit`; an unfinished one is cancelled and left to end.
net::awaitable<Outcome> run_bounded(std::string name, net::awaitable<void> op, milliseconds limit) {
  net::Task task = net::Task::start(std::move(name), std::move(op), net::FailureLog::Quiet);
  if (!co_await task.wait(limit)) {
    task.cancel();
    co_return Outcome{false, nullptr};
  }
  co_return Outcome{true, task.error()};
}

// Call it only for an outcome that timed out or carries an error; a success has nothing to
// describe.
std::string error_text(const Outcome& o, milliseconds limit) {
  if (!o.finished) return "timed out after " + std::to_string(limit.count()) + " ms";
  return net::describe(o.error);
}

// A bounded step whose failure or time-out is logged as "<what>: <error>".
net::awaitable<void> bounded_step(const char* name, const char* what, net::awaitable<void> op,
                                  milliseconds limit) {
  const auto o = co_await run_bounded(name, std::move(op), limit);
  if (!o.finished || o.error) spdlog::warn("{}: {}", what, error_text(o, limit));
}

}  // namespace

// Takes the parts down one after the other under a single time budget, users of a service before
// the service itself. A step that fails or runs out of time does not hold up the next one, and a
// second call returns at once without waiting for the first.
net::awaitable<void> shutdown() {
  if (shutting_down) co_return;
  shutting_down = true;
  const auto budget = lifespan_timings().shutdown_budget;
  const auto start = std::chrono::steady_clock::now();
  // Each step gets its share (per mille) of the budget, never more than what is left.
  auto share = [&](int per_mille) {
    const auto left =
        budget - std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    // With a budget of 10000 ms, share(100) is 1000 ms; after 9700 ms it is only the 300 ms left,
    // and after the budget is spent it is 0. The inner max keeps the upper bound from going
    // negative, as std::clamp requires low <= high.
    return std::clamp(budget * per_mille / 1000, milliseconds(0), std::max(left, milliseconds(0)));
  };

  // Deferred initialization goes first, so that it does not go on setting things up while the
  // steps below take them down.
  if (deferred_task().running()) {
    deferred_task().cancel();
    if (!co_await deferred_task().wait(share(100))) {
      spdlog::warn("Deferred initialization did not stop in time");
    }
  }
  {
    // The agent's background turns end before the services they use.
    const auto limit = share(100);
    // The limit is split into two equal halves, so both phases of the stop together stay within
    // this step's share.
    co_await background_tasks().stop(limit / 2, limit / 2);
    const auto left = background_tasks().running();
    if (!left.empty()) spdlog::warn("{} background task(s) did not stop in time", left.size());
  }
  {
    const auto limit = share(100);
    const auto o = co_await run_bounded(
        "shutdown hooks", get_hook_registry().emit(HookPayload(HookEvent::SHUTDOWN)), limit);
    if (!o.finished) spdlog::warn("Shutdown hooks: {}", error_text(o, limit));
    co_await get_hook_registry().shutdown_background(share(50));
  }
  auto& link = llm::cloud();
  if (link.tunnel_status().task_alive) link.stop_tunnel();
  // The Telegram poll ends with its in-flight request and keeps its offset.
  const bool polling_stopped = co_await integrations::telegram::stop_polling_within(share(50));
  if (!polling_stopped) spdlog::warn("Telegram polling did not stop in time");
  integrations::discord::stop_gateway();

  auto limit = share(100);
  co_await bounded_step("indexer shutdown", "Document indexer shutdown error", search::stop_indexer(),
                        share(100));
  co_await bounded_step("terminal shutdown", "Terminal shutdown error",
                        terminals::get_terminal_manager().shutdown(), limit);
  limit = share(100);
  co_await bounded_step("mcp shutdown", "MCP shutdown error", mcp::get_mcp_manager().shutdown(),
                        limit);
  limit = share(100);
  co_await bounded_step("lsp shutdown", "LSP shutdown error", lsp::get_lsp_manager().shutdown(),
                        limit);
  limit = share(150);
  // The manager gets four fifths of the limit for its own stop, for example 1200 of 1500 ms, so
  // that it can finish before bounded_step cancels it.
  co_await bounded_step("opencode stop", "opencode shutdown error",
                        coding::get_opencode_manager().stop(limit * 4 / 5), limit);
  // The outcome of this step and of the next is dropped, so neither a failure nor a time-out is
  // logged.
  co_await run_bounded("devtools shutdown", automation::get_devtools_client().shutdown(), share(100));
  // The PDF renderer's browser closes within 2 s by itself.
  co_await run_bounded(
      "pdf renderer shutdown",
      []() -> net::awaitable<void> {
        co_await net::offload([] {
          office::shutdown_pdf_renderer();
          return 0;
        });
      }(),
      share(50));

  // The scheduler and the database engine close only after the services above have had their turn
  // to stop.
  scheduler().stop();
  database::engine().dispose();

  limit = share(200);
  co_await bounded_step(
      "script cleanup", "Script registry cleanup error",
      [](milliseconds grace) -> net::awaitable<void> { co_await tools::kill_all(grace); }(limit * 45 / 100),
      limit);
  spdlog::info("Zarel shutdown complete");
}

// Clears the once-only flag, so that a test can run shutdown() again in the same process.
void reset_lifespan_for_tests() {
  deferred_task().cancel();
  stop_loops();
  shutting_down = false;
}

}  // namespace vexo
