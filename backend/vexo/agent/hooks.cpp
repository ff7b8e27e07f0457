#include "vexo/agent/hooks.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/agent/agent_context.h"

namespace vexo {

namespace json = boost::json;

namespace {

// A cancelled emission (a bounded shutdown step) stops instead of blaming the next hooks.
bool cancelled(const boost::asio::cancellation_state& st) {
  return st.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

std::string_view hook_event_value(HookEvent e) {
  switch (e) {
    case HookEvent::CHAT_START: return "chat:start";
    case HookEvent::CHAT_DONE: return "chat:done";
    case HookEvent::TOOL_BEFORE: return "tool:before";
    case HookEvent::TOOL_AFTER: return "tool:after";
    case HookEvent::SESSION_NEW: return "session:new";
    case HookEvent::COMPACTION_START: return "compaction:start";
    case HookEvent::COMPACTION_DONE: return "compaction:done";
    case HookEvent::TASK_TRIGGERED: return "task:triggered";
    case HookEvent::TASK_DONE: return "task:done";
    case HookEvent::WEBHOOK_RECEIVED: return "webhook:received";
    case HookEvent::STARTUP: return "startup";
    case HookEvent::SHUTDOWN: return "shutdown";
    case HookEvent::MESSAGE_RECEIVED: return "message:received";
    case HookEvent::MESSAGE_SENT: return "message:sent";
  }
  return "unknown";
}

HookPayload::HookPayload(HookEvent e, json::object d)
    : event(e), timestamp(net::system_now()), data(std::move(d)) {}

void HookRegistry::register_hook(HookEvent event, std::string name, HookHandler handler,
                                 int priority) {
  auto it = std::find_if(events_.begin(), events_.end(),
                         [&](const EventHooks& h) { return h.event == event; });
  if (it == events_.end()) {
    events_.push_back({event, {}});
    it = std::prev(events_.end());
  }
  spdlog::debug("Hook registered: {} -> {}", name, hook_event_value(event));
  it->hooks.push_back({std::move(name), std::move(handler), priority});
  std::stable_sort(it->hooks.begin(), it->hooks.end(),
                   [](const Hook& a, const Hook& b) { return a.priority < b.priority; });
}

void HookRegistry::unregister(std::string_view name) {
  for (auto& e : events_) {
    std::erase_if(e.hooks, [&](const Hook& h) { return h.name == name; });
  }
}

bool HookRegistry::has_hooks(HookEvent event) const {
  for (const auto& e : events_) {
    if (e.event == event) return !e.hooks.empty();
  }
  return false;
}

boost::asio::awaitable<void> HookRegistry::emit(HookPayload payload) {
  // A copy: a hook may register or unregister hooks while the others wait their turn.
  std::vector<Hook> hooks;
  for (const auto& e : events_) {
    if (e.event == payload.event) hooks = e.hooks;
  }
  const auto cs = co_await boost::asio::this_coro::cancellation_state;
  for (const auto& hook : hooks) {
    try {
      co_await hook.handler(payload);
    } catch (const std::exception& ex) {
      if (cancelled(cs)) throw;
      spdlog::error("Hook '{}' failed on {}: {}", hook.name, hook_event_value(payload.event),
                    ex.what());
    } catch (...) {
      if (cancelled(cs)) throw;
      spdlog::error("Hook '{}' failed on {}: unknown error", hook.name,
                    hook_event_value(payload.event));
    }
  }
}

void HookRegistry::emit_background(HookPayload payload) {
  if (!has_hooks(payload.event)) return;
  std::string name = "hooks:" + std::string(hook_event_value(payload.event));
  net::spawn(std::move(name), emit(std::move(payload)));
}

json::array HookRegistry::list_hooks() const {
  json::array out;
  for (const auto& e : events_) {
    for (const auto& h : e.hooks) {
      out.push_back(json::object{{"event", hook_event_value(e.event)},
                                 {"name", h.name},
                                 {"priority", h.priority}});
    }
  }
  return out;
}

HookRegistry& get_hook_registry() {
  static HookRegistry registry;
  return registry;
}

namespace {

// The audit trail, memory extraction and skill learning belong to the agent runtime; until it
// exists their hooks are registered under their names and do nothing.
boost::asio::awaitable<void> not_yet_available(const HookPayload&) { co_return; }

boost::asio::awaitable<void> startup_log(const HookPayload& p) {
  spdlog::info("Hook: startup complete at {}", utc_iso_time(p.timestamp));
  co_return;
}

}  // namespace

void register_builtin_hooks() {
  auto& r = get_hook_registry();
  r.register_hook(HookEvent::CHAT_START, "builtin:audit_log:chat_start", not_yet_available, 100);
  r.register_hook(HookEvent::CHAT_DONE, "builtin:audit_log:chat_done", not_yet_available, 100);
  r.register_hook(HookEvent::TOOL_AFTER, "builtin:audit_log:tool_after", not_yet_available, 100);
  r.register_hook(HookEvent::CHAT_DONE, "builtin:memory_extraction", not_yet_available, 50);
  r.register_hook(HookEvent::CHAT_DONE, "builtin:auto_learn", not_yet_available, 60);
  r.register_hook(HookEvent::STARTUP, "builtin:startup_log", startup_log, 0);
  spdlog::info("Built-in hooks registered");
}

}  // namespace vexo
