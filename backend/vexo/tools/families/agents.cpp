// Spawned agents and agent profiles, and the plan approval through which the cloud asks the
// user to confirm a plan. None of them is offered to the model; they run when named.
#include <spdlog/spdlog.h>

#include "vexo/agent/approval.h"
#include "vexo/tools/agent_link.h"
#include "vexo/tools/families.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools {

// Handles plan approval and the spawning, listing and creating of agents. The process-wide
// AgentLink returned here, built on first use, holds the callbacks spawn, active and create; the
// handlers test a callback before calling it, so an unset one gives a plain answer instead of a
// failed call. plan_approval does not use the link and waits on the approval manager instead. The
// agents() function at the end registers the handlers by name without definitions.
AgentLink& agent_link() {
  static AgentLink link;
  return link;
}

}  // namespace vexo::tools

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

std::string not_available(std::string_view name) {
  return "Error: Tool not available on this machine: " + std::string(name);
}

boost::asio::awaitable<std::string> plan_approval(ToolContext& ctx, const json::object& args) {
  const std::string action = string_arg(args, "action", "request");
  if (action != "request") co_return "Unknown action: " + action;
  // The id is made here and not left to the manager, so that the log line and the request carry
  // the same one.
  const std::string id = new_approval_id();
  spdlog::info("Plan approval requested [{}] for {}", id, ctx.sequence_id());
  std::optional<std::string> approval_id = id;
  // The coroutine is suspended here until the request is answered, and ctx.stop() is handed along
  // with it. Whatever comes back without the approved flag is reported as a rejection with its
  // message.
  const auto answer =
      co_await get_plan_approval_manager().request_approval(std::move(approval_id), ctx.stop());
  if (answer.approved) co_return "approved";
  co_return "rejected: " + answer.message;
}

// Interprets the reply of link.spawn in a fixed order: an error first, then a completed task, and
// what is left is taken as an agent running in the background.
boost::asio::awaitable<std::string> spawn_agent(ToolContext& ctx, const json::object& args) {
  const std::string agent_id = string_arg(args, "agent_id");
  const std::string task = string_arg(args, "task");
  if (agent_id.empty() || task.empty()) co_return "Error: agent_id and task are required";
  const auto& link = agent_link();
  if (!link.spawn) co_return not_available("spawn_agent");
  // Stays empty when the call does not come from an agent; otherwise it ties the new agent to the
  // caller's sequence.
  std::optional<std::string> parent;
  if (ctx.agent()) parent = ctx.agent()->sequence_id;
  const auto result = co_await link.spawn(agent_id, task, parent, bool_arg(args, "wait"));
  // The presence of the key decides, not its type: an error that is not a string is still
  // reported, as "unknown".
  if (const auto* error = result.if_contains("error")) {
    co_return "Error: " + std::string(error->is_string() ? error->as_string() : "unknown");
  }
  const auto* status = result.if_contains("status");
  if (status && status->is_string() && status->as_string() == "completed") {
    const auto* r = result.if_contains("response");
    const std::string response = r && r->is_string() ? std::string(r->as_string()) : "";
    // Keeps at most 2000 characters of the response. Comparing byte sizes is enough to see whether
    // something was cut, because a shorter prefix means text was left out; a response of 2500
    // plain letters shows 2000 and "...".
    std::string shown(utils::utf8_prefix(response, 2000));
    if (shown.size() < response.size()) shown += "...";
    co_return "Agent '" + agent_id + "' completed task.\n\nResponse:\n" + shown;
  }
  const auto* seq = result.if_contains("sequence_id");
  const std::string id = seq && seq->is_string() ? std::string(seq->as_string()) : "unknown";
  co_return "Agent '" + agent_id + "' spawned in background (sequence: " + id + ")";
}

boost::asio::awaitable<std::string> list_agents(ToolContext&, const json::object&) {
  const auto& link = agent_link();
  // Taken once, so the running marks and the final count describe the same moment. The count can
  // exceed the marks, since two active agents with one agent_id mark a single profile.
  const json::array active = link.active ? link.active() : json::array{};
  auto running = [&](const std::string& id) {
    for (const auto& a : active) {
      const auto* v = a.is_object() ? a.as_object().if_contains("agent_id") : nullptr;
      if (v && v->is_string() && v->as_string() == id) return true;
    }
    return false;
  };
  std::string out = "## Available Agent Profiles\n";
  for (const auto& p : list_profiles()) {
    const auto* description = p.fields.if_contains("description");
    out += "\n- **" + p.id + "** — " + p.name + ": " +
           (description && description->is_string() ? std::string(description->as_string()) : "");
    const auto* model = p.fields.if_contains("model");
    if (model && model->is_string() && !model->as_string().empty()) {
      out += " (model: " + std::string(model->as_string()) + ")";
    }
    // An empty allow-list offers the agent no tool at all, so it is not "all tools".
    const auto* tools = p.fields.if_contains("tools");
    if (tools && tools->is_array()) {
      out += tools->as_array().empty()
                 ? std::string(" (no tools)")
                 : " (tools: " + std::to_string(tools->as_array().size()) + " allowed)";
    } else {
      // A missing list, or a value that is not an array, means no restriction.
      out += " (all tools)";
    }
    if (running(p.id)) out += " [RUNNING]";
  }
  if (!active.empty()) out += "\n\n**Active agents:** " + std::to_string(active.size());
  co_return out;
}

// Builds a record from the arguments, turns it into a profile and hands that to link.create. The
// default agent's id is refused first, so that profile cannot be replaced through this tool.
boost::asio::awaitable<std::string> create_agent(ToolContext&, const json::object& args) {
  const std::string agent_id = string_arg(args, "agent_id");
  const std::string name = string_arg(args, "name");
  if (agent_id.empty() || name.empty()) co_return "Error: agent_id and name are required";
  if (agent_id == kDefaultAgentId) co_return "Error: cannot override the default Vexo agent";
  json::object record{{"agent_id", agent_id},
                      {"name", name},
                      {"description", string_arg(args, "description")}};
  // Optional fields are copied only when they have the expected type; a wrong type is left out of
  // the record and does not fail the call.
  for (const char* key : {"soul", "model"}) {
    if (const auto* v = args.if_contains(key); v && v->is_string()) record[key] = *v;
  }
  if (const auto* v = args.if_contains("tools"); v && v->is_array()) record["tools"] = *v;
  if (const auto* v = args.if_contains("temperature"); v && v->is_number()) {
    record["temperature"] = v->to_number<double>();
  }
  auto profile = profile_from_record(record);
  // Has to run before link.create: when it throws, nothing has been created. It also comes before
  // the test of the link, so a bad id is reported even where creating is unavailable.
  validate_agent_id(profile->id);  // its message becomes "Error: " + message at the executor
  const auto& link = agent_link();
  if (!link.create) co_return not_available("create_agent");
  link.create(*profile);
  co_return "Agent profile '" + agent_id + "' (" + name + ") created successfully.";
}

}  // namespace

// The null pointer stands where other families pass their definitions table, so these names have
// handlers but no description for the model.
Family agents() {
  HandlerMap h;
  h["plan_approval"] = HandlerEntry{plan_approval};
  h["spawn_agent"] = HandlerEntry{spawn_agent};
  h["list_agents"] = HandlerEntry{list_agents};
  h["create_agent"] = HandlerEntry{create_agent};
  return Family{"agent", nullptr, std::move(h)};
}

}  // namespace vexo::tools::families
