// The terminal and plan approval managers, as far as the application frame wires them: the
// callback through which they announce their requests to every window.
#pragma once

#include <functional>

#include <boost/json/object.hpp>

namespace vexo {

using BroadcastCallback = std::function<void(const boost::json::object&)>;

class ApprovalManager {
 public:
  void set_broadcast_callback(BroadcastCallback cb) { broadcast_ = std::move(cb); }
  // Sends `msg` through the callback; nothing when none is set.
  void announce(const boost::json::object& msg) const {
    if (broadcast_) broadcast_(msg);
  }
  bool has_broadcast_callback() const { return static_cast<bool>(broadcast_); }

 private:
  BroadcastCallback broadcast_;
};

// Terminal-command approvals (`terminal_approval_request`).
ApprovalManager& get_approval_manager();
// Plan approvals (`plan_approval_request`).
ApprovalManager& get_plan_approval_manager();

}  // namespace vexo
