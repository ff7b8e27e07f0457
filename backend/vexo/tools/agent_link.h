// What the agent-management tools ask of the agent manager, which stands above the tools
// (it runs turns). The manager installs it; unset, the tools answer that they are not
// available.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "vexo/agent/profiles.h"

namespace vexo::tools {

struct AgentLink {
  // spawn_agent of the manager: (profile id, task, parent conversation, wait) → its answer.
  std::function<boost::asio::awaitable<boost::json::object>(
      std::string, std::string, std::optional<std::string>, bool)>
      spawn;
  // The running background agents, each with agent_id.
  std::function<boost::json::array()> active;
  std::function<void(AgentProfile)> create;
};
AgentLink& agent_link();

}  // namespace vexo::tools
