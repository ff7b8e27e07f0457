/*
 * Routes a tool call to the family that carries its handler. forwarder() reads availability once,
 * when the entry is made, and its closure shares ownership of the family. Each forwarded call goes
 * through TargetFamily::call, which waits for the initialisation and then looks the tool up in a
 * freshly fetched handler map.
 */
#include "vexo/tools/forwarders.h"

#include "vexo/tools/texts.h"

namespace vexo::tools {

TargetFamily::TargetFamily(std::string name, Init init, Handlers handlers)
    : name_(std::move(name)), init_(std::move(init)), handlers_(std::move(handlers)) {}

bool TargetFamily::available(const std::string& tool) const {
  const HandlerMap map = handlers_();
  const auto it = map.find(tool);
  return it != map.end() && it->second.available;
}

boost::asio::awaitable<void> TargetFamily::ensure_initialised() {
  if (initialised_) co_return;
  auto guard = co_await utils::scoped_lock(lock_);
  // Checked again after the wait: another call may have finished the initialisation while this one
  // queued for the lock.
  if (initialised_) co_return;
  if (init_) co_await init_();
  initialised_ = true;
}

boost::asio::awaitable<std::string> TargetFamily::call(ToolContext& ctx, std::string tool,
                                                       const boost::json::object& args) {
  co_await ensure_initialised();
  const HandlerMap map = handlers_();
  const auto it = map.find(tool);
  if (it == map.end()) co_return std::string(texts::kNotAvailable) + tool;
  const ToolHandler run = it->second.run;
  co_return co_await run(ctx, args);
}

HandlerEntry forwarder(const std::shared_ptr<TargetFamily>& family, const std::string& tool) {
  HandlerEntry entry;
  entry.available = family->available(tool);
  entry.run = [family, tool](ToolContext& ctx, const boost::json::object& args) -> boost::asio::awaitable<std::string> {
    co_return co_await family->call(ctx, tool, args);
  };
  return entry;
}

}  // namespace vexo::tools
