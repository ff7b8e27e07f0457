/*
 * Runs an agent's turn and sends its text to all windows through the connection manager,
 * collecting the same text as the result. Failures become a visible chunk and still lead to
 * sequence_done, so a window that follows the sequence sees it end; cancellation alone leaves
 * early. The second entry point wraps the run in a background task that owns what the run refers
 * to.
 */
#include "vexo/agent/background_run.h"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "net/log_text.h"
#include "vexo/agent/agent_texts.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/cloud_db_client.h"

namespace vexo {

namespace json = boost::json;

boost::asio::awaitable<void> require_model_client(const Agent& agent) {
  // A failed lookup of the organisation is only logged: whether the model can be reached is
  // decided by the llm_client check below.
  if (auto client = llm::cloud_db_client(); client && client->is_available()) {
    try {
      co_await client->get_org_id();
    } catch (const std::exception& e) {
      spdlog::debug("Organisation not resolved before a background turn: {}", net::log_safe(e.what()));
    }
  }
  if (!turn_services().llm_client(agent.model)) throw std::runtime_error("no model client");
}

boost::asio::awaitable<BackgroundRunResult> run_for_all_windows(Agent& agent, AgentContext& ctx,
                                                                std::string message,
                                                                BackgroundRunHooks hooks) {
  BackgroundRunResult result;
  const std::string sequence_id = ctx.sequence_id;
  auto& hub = ws_manager();
  // The one way out for text: the joined response, the windows and the hook get the same chunks in
  // the same order, the error line included.
  auto broadcast_chunk = [&](std::string_view chunk) {
    result.full_response += chunk;
    hub.broadcast(json::object{{"type", "sequence_chunk"}, {"sequence_id", sequence_id}, {"chunk", chunk}});
    if (hooks.after_chunk) hooks.after_chunk(chunk);
  };
  const llm::TextSink emit = [&](std::string_view chunk) -> boost::asio::awaitable<bool> {
    broadcast_chunk(chunk);
    co_return true;
  };
  try {
    co_await require_model_client(agent);
    co_await agent.run(ctx, std::move(message), emit);
  } catch (const boost::system::system_error& e) {
    // A cancellation arrives as operation_aborted. Rethrowing it here skips the error chunk, the
    // hooks and sequence_done, and lets the task end as cancelled.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    result.error = e.what();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  if (result.error) {
    spdlog::error("Background turn of {} failed: {}", sequence_id, net::log_safe(*result.error));
    broadcast_chunk("\n\n" + std::string(agent_texts::kErrorLine) + *result.error + "\n\n");
  }
  // Called ahead of sequence_done, so what the hook does is finished before windows learn that the
  // turn is over.
  if (!result.error && hooks.before_done) hooks.before_done(result);
  hub.broadcast(json::object{{"type", "sequence_done"},
                             {"sequence_id", sequence_id},
                             {"full_response", result.full_response}});
  co_return result;
}

std::string start_for_all_windows(Agent agent, std::shared_ptr<AgentContext> ctx,
                                  std::string message) {
  // Built before `ctx` is moved into the task below.
  const std::string name = "background turn " + ctx->sequence_id;
  // No captures: agent, context and message are parameters, so the coroutine frame holds them
  // until the run ends. The references that run_for_all_windows takes stay valid that long.
  auto run = [](Agent agent, std::shared_ptr<AgentContext> ctx,
                std::string message) -> net::awaitable<void> {
    co_await run_for_all_windows(agent, *ctx, std::move(message));
  };
  return start_background_task(name, run(std::move(agent), std::move(ctx), std::move(message)));
}

}  // namespace vexo
