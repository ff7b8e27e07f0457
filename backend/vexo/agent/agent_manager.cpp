/*
 * Runs agent profiles as spawned conversations and tracks those runs in one map keyed by
 * conversation id. A spawn passes the limits, gets a fresh context in the session table, is
 * announced to the windows, and then either runs inside the caller's coroutine or starts as a
 * tracked background task. Each path removes its own map entry through a destructor when the run
 * ends. Stopping a parent, deleting a profile and listing active agents all work from that map, so
 * a run must be registered there to be reached.
 */
#include "vexo/agent/agent_manager.h"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "net/log_text.h"
#include "net/runtime.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/background_run.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/tools/agent_link.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;

namespace {

// Keeps the key present with a JSON null when there is no value, so receivers see the same fields
// either way.
json::value or_null(const std::optional<std::string>& s) {
  if (s) return json::value(*s);
  return nullptr;
}

// A field of another JSON type is treated like a missing one, which keeps as_string from throwing.
std::optional<std::string> profile_text_field(const AgentProfile& p, std::string_view key) {
  const auto* v = p.fields.if_contains(key);
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

// The spawned conversation's context, put into the session table under a new id.
std::shared_ptr<AgentContext> spawned_context(const AgentProfile& profile,
                                              const std::optional<std::string>& parent) {
  auto ctx = new_context(new_uuid4());
  ctx->agent_name = profile.name;
  ctx->profile = profile;
  // An empty workspace counts as none and leaves the project id unset.
  if (auto ws = profile_text_field(profile, "workspace"); ws && !ws->empty()) ctx->project_id = ws;
  ctx->parent_sequence_id = parent;
  // Depth is one more than the parent's: a parent at 1 gives 2. A parent that is not in the
  // session table counts as a plain conversation, so the child stays at 1.
  ctx->spawn_depth = 1;
  if (parent) {
    if (auto p = sessions().find(*parent)) ctx->spawn_depth = p->spawn_depth + 1;
  }
  // Later spawns look up their parent's depth in this table, so the context must be stored under
  // its id for nesting to be counted.
  sessions().put(ctx->sequence_id, ctx);
  return ctx;
}

}  // namespace

std::optional<AgentProfile> AgentManager::get_profile(const std::string& agent_id) const {
  return load_profile(agent_id);
}

std::vector<AgentProfile> AgentManager::list_profiles() const { return vexo::list_profiles(); }

AgentProfile AgentManager::create_profile(AgentProfile profile) {
  save_profile(profile);
  // Logged after the save, so a save that throws leaves no line claiming success.
  spdlog::info("Created agent profile: {} ({})", profile.id, net::log_safe(profile.name));
  return profile;
}

AgentProfile AgentManager::update_profile(AgentProfile profile) {
  save_profile(profile);
  return profile;
}

// The default profile is turned away before any run is touched. Only background runs of the
// profile are cancelled; an awaited one carries on in its caller.
bool AgentManager::delete_profile(const std::string& agent_id) {
  if (agent_id == kDefaultAgentId) return false;
  validate_agent_id(agent_id);
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->second.background && it->second.agent_id == agent_id) {
      // The task handle is copied out because erasing the entry destroys the one stored there. The
      // entry goes before the cancel, and the run's own cleanup copes with finding it gone.
      net::Task task = it->second.task;
      it = runs_.erase(it);
      if (task.running()) task.cancel();
    } else {
      ++it;
    }
  }
  return vexo::delete_profile(agent_id);
}

// Drops background entries whose task has ended. Awaited entries hold no started task and are left
// to the cleanup in spawn_agent.
void AgentManager::forget_ended() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->second.background && !it->second.task.running()) {
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Tests the task as well as the entry, so a finished run still in the map does not use up a place
// under the limit.
std::size_t AgentManager::background_count() const {
  std::size_t n = 0;
  for (const auto& [id, run] : runs_) {
    if (run.background && run.task.running()) ++n;
  }
  return n;
}

json::array AgentManager::get_active_agents() const {
  json::array out;
  for (const auto& [id, run] : runs_) {
    if (!run.background || !run.task.running()) continue;
    out.push_back(json::object{{"agent_id", run.agent_id}, {"sequence_id", id}, {"status", "running"}});
  }
  return out;
}

void AgentManager::stop_spawned_by(const std::string& parent_sequence_id) {
  // The children are copied first because stopping one can remove entries from the map, which
  // would upset a loop running over it.
  std::vector<std::pair<std::string, net::Task>> children;
  for (const auto& [id, run] : runs_) {
    if (run.parent == parent_sequence_id) children.emplace_back(id, run.task);
  }
  // The stop request reaches the agent's own children and processes; a background run's task
  // is ended too, since a model stream that stalls never looks at the flag.
  for (auto& [id, task] : children) {
    cancel_run(id);
    // An awaited child has no task of its own here, so the stop request is all that reaches it.
    if (task.running()) task.cancel();
  }
}

// Makes every check before creating anything, so a refused spawn leaves no context, no map entry
// and no announcement.
net::awaitable<json::object> AgentManager::spawn_agent(std::string agent_id, std::string task,
                                                      std::optional<std::string> parent,
                                                      bool wait) {
  const auto profile = load_profile(agent_id);
  if (!profile) co_return json::object{{"error", "Agent profile '" + agent_id + "' not found"}};
  forget_ended();
  int parent_depth = 0;
  if (parent) {
    if (auto p = sessions().find(*parent)) parent_depth = p->spawn_depth;
  }
  // With a limit of 3, a parent at depth 2 may still spawn (2 + 1 = 3), while one at depth 3 is
  // refused (3 + 1 = 4).
  if (parent_depth + 1 > kMaxSpawnDepth) {
    co_return json::object{
        {"error", "Agents cannot nest more than " + std::to_string(kMaxSpawnDepth) + " deep"}};
  }
  // The limit applies to background runs only: with eight running, the ninth is refused, but an
  // awaited spawn still goes through.
  if (!wait && background_count() >= kMaxBackgroundAgents) {
    co_return json::object{{"error", "Too many background agents (" +
                                         std::to_string(background_count()) + " running)"}};
  }

  auto ctx = spawned_context(*profile, parent);
  const std::string sequence_id = ctx->sequence_id;
  Agent::Options opts;
  opts.profile = *profile;
  Agent agent(std::move(opts));

  auto& hub = ws_manager();
  // Sent before either path starts the run, so windows hear of the conversation before its
  // completion or error event. The task text is still needed here and is moved away only later.
  hub.broadcast(json::object{{"type", "agent_spawned"},
                             {"agent_id", agent_id},
                             {"agent_name", profile->name},
                             {"sequence_id", sequence_id},
                             {"task", task},
                             {"parent_sequence_id", or_null(parent)}});

  if (wait) {
    // The entry carries the parent but no task, which is enough for stop_spawned_by to find an
    // awaited run.
    runs_[sequence_id] = Run{agent_id, parent, false, {}};
    struct Forget {
      std::map<std::string, Run>& runs;
      std::string id;
      // Runs on every way out, including the rethrow below, so the map does not keep an awaited
      // run that is over.
      ~Forget() { runs.erase(id); }
    } forget{runs_, sequence_id};
    std::string response;
    std::optional<std::string> error;
    // The sink may append to a local by reference because this coroutine's frame stays alive while
    // it awaits the run.
    const llm::TextSink collect = [&](std::string_view chunk) -> net::awaitable<bool> {
      response += chunk;
      co_return true;
    };
    try {
      co_await require_model_client(agent);
      co_await agent.run(*ctx, task, collect);
    } catch (const boost::system::system_error& e) {
      // An aborted operation means the waiting itself was cancelled, so it goes on to the caller
      // instead of being reported as an agent error. This handler must come before the one for
      // std::exception, its base class.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      // Text collected before the failure is left out of the answer, and no completion event is
      // sent.
      co_return json::object{
          {"sequence_id", sequence_id}, {"agent_id", agent_id}, {"status", "error"}, {"error", *error}};
    }
    // The windows get only the length of the response; the text itself goes back to the caller.
    hub.broadcast(json::object{{"type", "agent_completed"},
                               {"agent_id", agent_id},
                               {"sequence_id", sequence_id},
                               {"response_length", utils::utf8_length(response)}});
    co_return json::object{{"sequence_id", sequence_id},
                           {"agent_id", agent_id},
                           {"status", "completed"},
                           {"response", response}};
  }

  // Everything is passed as a parameter because a coroutine keeps its parameters in its frame but
  // not its lambda's captures. This run outlives spawn_agent, so a captured variable would dangle.
  auto body = [](AgentManager* manager, Agent agent, std::shared_ptr<AgentContext> ctx,
                 std::string task, std::string agent_id) -> net::awaitable<void> {
    struct Forget {
      AgentManager* manager;
      std::string id;
      // Only this run's own entry: a delete may have removed it already.
      ~Forget() {
        auto it = manager->runs_.find(id);
        if (it != manager->runs_.end() && it->second.background) manager->runs_.erase(it);
      }
    } forget{manager, ctx->sequence_id};
    const std::string sequence_id = ctx->sequence_id;
    auto& hub = ws_manager();
    BackgroundRunHooks hooks;
    // The hook refers to locals of this coroutine, which remain valid because the run it belongs
    // to is awaited below.
    hooks.before_done = [&](const BackgroundRunResult& r) {
      hub.broadcast(json::object{{"type", "agent_completed"},
                                 {"agent_id", agent_id},
                                 {"sequence_id", sequence_id},
                                 {"response_length", utils::utf8_length(r.full_response)}});
    };
    const auto result = co_await run_for_all_windows(agent, *ctx, std::move(task), std::move(hooks));
    if (result.error) {
      spdlog::error("Background agent {} failed: {}", agent_id, net::log_safe(*result.error));
      hub.broadcast(json::object{{"type", "agent_error"},
                                 {"agent_id", agent_id},
                                 {"sequence_id", sequence_id},
                                 {"error", *result.error}});
    }
  };
  // The shared pointer keeps the context alive for the run. The agent and task text are moved in,
  // while agent_id is copied because the map entry and the answer still need it.
  auto started = start_tracked_background_task(
      "spawned agent " + sequence_id, body(this, std::move(agent), ctx, std::move(task), agent_id));
  // A body that ended at once has already run its Forget: do not register it again.
  if (started.task.running()) runs_[sequence_id] = Run{agent_id, parent, true, started.task};
  // Reports that the run was started, not how it went; the outcome reaches the windows through the
  // broadcasts.
  co_return json::object{{"sequence_id", sequence_id}, {"agent_id", agent_id}, {"status", "running"}};
}

// The one manager is created on the first call and shared by all callers, so they see the same map
// of runs.
AgentManager& get_agent_manager() {
  static AgentManager manager;
  return manager;
}

// Fills in the callbacks that the tools call. They capture nothing and fetch the manager on each
// call, so installing them does not create it.
void install_agent_tools() {
  auto& link = tools::agent_link();
  link.spawn = [](std::string agent_id, std::string task, std::optional<std::string> parent,
                  bool wait) -> net::awaitable<json::object> {
    co_return co_await get_agent_manager().spawn_agent(std::move(agent_id), std::move(task),
                                                       std::move(parent), wait);
  };
  link.active = [] { return get_agent_manager().get_active_agents(); };
  // The saved profile that create_profile returns is dropped; a failure to save still reaches the
  // tool as an exception.
  link.create = [](AgentProfile p) { get_agent_manager().create_profile(std::move(p)); };
}

}  // namespace vexo
