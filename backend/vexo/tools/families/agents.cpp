// Spawned agents and agent profiles, and the plan approval through which the cloud asks the
// user to confirm a plan. None of them is offered to the model; they run when named.
#include <spdlog/spdlog.h>

#include "vexo/agent/approval.h"
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

boost::asio::awaitable<std::string> plan_approval(ToolContext& ctx, const json::object& args) {
  const std::string action = string_arg(args, "action", "request");
  if (action != "request") co_return "Unknown action: " + action;
  const std::string id = new_approval_id();
  spdlog::info("Plan approval requested [{}] for {}", id, ctx.sequence_id());
  std::optional<std::string> approval_id = id;
  const auto answer =
      co_await get_plan_approval_manager().request_approval(std::move(approval_id), ctx.stop());
  if (answer.approved) co_return "approved";
  co_return "rejected: " + answer.message;
}

}  // namespace

Family agents() {
  HandlerMap h = unavailable_handlers({"spawn_agent", "list_agents", "create_agent"});
  h["plan_approval"] = HandlerEntry{plan_approval};
  return Family{"agent", nullptr, std::move(h)};
}

}  // namespace vexo::tools::families
