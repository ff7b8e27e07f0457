// Tools bound in one family whose handlers another module carries: each is bound to a
// forwarder that, on its first call, runs the target family's one-time initialisation and then
// calls the target's handler of the same name with the same context and arguments.
// Thread: the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/registry.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::tools {

class TargetFamily {
 public:
  // The one-time initialisation (empty: none); what it throws reaches the caller, and the next
  // call tries again.
  using Init = std::function<boost::asio::awaitable<void>()>;
  // The family's handlers as they are now.
  using Handlers = std::function<HandlerMap()>;

  TargetFamily(std::string name, Init init, Handlers handlers);

  const std::string& name() const { return name_; }
  bool initialised() const { return initialised_; }
  // Whether the family carries a handler for `tool` on this machine.
  bool available(const std::string& tool) const;
  // Initialises once (a call that comes while another initialises waits for it), then runs
  // the target's handler of `tool`.
  boost::asio::awaitable<std::string> call(ToolContext& ctx, std::string tool,
                                           const boost::json::object& args);

 private:
  boost::asio::awaitable<void> ensure_initialised();
  std::string name_;
  Init init_;
  Handlers handlers_;
  utils::AsyncMutex lock_;
  bool initialised_ = false;
};

// The entry of `tool` that forwards to `family`, offered when the family carries the tool.
HandlerEntry forwarder(const std::shared_ptr<TargetFamily>& family, const std::string& tool);

}  // namespace vexo::tools
