// The agent manager: agent profiles through the store, and spawned agents, each a turn of a
// profile in a fresh conversation, awaited by its caller or run in the background with its
// text streamed to every window.
// Thread: the loop thread only.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "net/task.h"
#include "vexo/agent/profiles.h"

namespace vexo {

// Spawning is bounded: an answer that spawns agents that spawn agents could fan out without end.
inline constexpr std::size_t kMaxBackgroundAgents = 8;
inline constexpr int kMaxSpawnDepth = 3;

class AgentManager {
 public:
  std::optional<AgentProfile> get_profile(const std::string& agent_id) const;
  const AgentProfile& get_default_profile() const { return default_profile(); }
  std::vector<AgentProfile> list_profiles() const;
  // Saves it (replacing a profile of that id); logs "Created agent profile: <id> (<name>)".
  AgentProfile create_profile(AgentProfile profile);
  AgentProfile update_profile(AgentProfile profile);
  // Refuses "vexo" first; otherwise cancels the profile's background runs, then deletes its
  // file. True when the file existed.
  bool delete_profile(const std::string& agent_id);

  // Starts the profile `agent_id` on `task` in a new conversation. Answers {error} for an
  // unknown profile or past the bounds; awaited: {sequence_id, agent_id, status "completed",
  // response} or {…, status "error", error}; background: {sequence_id, agent_id, status
  // "running"} at once. `parent_sequence_id` is the spawning conversation: stopping it stops
  // the agents it spawned.
  boost::asio::awaitable<boost::json::object> spawn_agent(
      std::string agent_id, std::string task, std::optional<std::string> parent_sequence_id,
      bool wait = false);

  // {agent_id, sequence_id, status "running"} of each background run that has not ended.
  boost::json::array get_active_agents() const;

  // Stops (as a stop request does) every agent that the conversation spawned and still runs.
  void stop_spawned_by(const std::string& parent_sequence_id);

 private:
  struct Run {
    std::string agent_id;
    std::optional<std::string> parent;
    bool background = false;
    net::Task task;  // background runs only
  };
  void forget_ended();
  std::size_t background_count() const;

  std::map<std::string, Run> runs_;  // sequence id → run (awaited ones while awaited)
};

AgentManager& get_agent_manager();

// Connects the agent-management tools (spawn_agent, list_agents, create_agent) to the manager.
void install_agent_tools();

}  // namespace vexo
