// What a tool handler sees of its caller: the agent's conversation when the agent calls the
// tool, or the fresh context of one tool-route request ("tunnel") that offers no agent
// operations. Handlers treat every field as optional.
#pragma once

#include <string>

#include <boost/json/array.hpp>

#include "vexo/agent/agent_context.h"

namespace vexo::tools {

inline constexpr const char* kTunnelSequenceId = "tunnel";

class ToolContext {
 public:
  explicit ToolContext(AgentContext& agent) : agent_(&agent) {}
  // A context for one request of the tool routes.
  static ToolContext tunnel() { return ToolContext(); }

  ToolContext(ToolContext&&) = default;
  ToolContext& operator=(ToolContext&&) = default;

  // The agent's context, or null under the tool routes.
  AgentContext* agent() const { return agent_; }
  bool is_tunnel() const { return agent_ == nullptr; }
  // The conversation id that child processes started by the call are tagged with.
  std::string sequence_id() const { return agent_ ? agent_->sequence_id : kTunnelSequenceId; }
  boost::json::array& messages() { return agent_ ? agent_->messages : tunnel_messages_; }
  // The conversation's stop flag; null under the tool routes.
  StopFlag* stop() const { return agent_ ? &agent_->cancelled : nullptr; }
  bool is_cancelled() const { return agent_ && agent_->is_cancelled(); }

 private:
  ToolContext() = default;
  AgentContext* agent_ = nullptr;
  boost::json::array tunnel_messages_;
};

}  // namespace vexo::tools
