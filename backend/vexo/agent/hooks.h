// Lifecycle hooks: named asynchronous handlers per event, run in priority order.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace vexo {

enum class HookEvent {
  CHAT_START,
  CHAT_DONE,
  TOOL_BEFORE,
  TOOL_AFTER,
  SESSION_NEW,
  COMPACTION_START,
  COMPACTION_DONE,
  TASK_TRIGGERED,
  TASK_DONE,
  WEBHOOK_RECEIVED,
  STARTUP,
  SHUTDOWN,
  MESSAGE_RECEIVED,
  MESSAGE_SENT,
};

// "chat:start", "startup", "session:new", …
std::string_view hook_event_value(HookEvent e);

struct HookPayload {
  HookEvent event;
  std::chrono::system_clock::time_point timestamp;  // UTC
  boost::json::object data;

  // Stamped with the (replaceable) clock's current time.
  explicit HookPayload(HookEvent e, boost::json::object d = {});
};

using HookHandler = std::function<boost::asio::awaitable<void>(const HookPayload&)>;

class HookRegistry {
 public:
  // Appends the hook to its event's list, kept stably sorted by ascending priority.
  void register_hook(HookEvent event, std::string name, HookHandler handler, int priority = 0);
  // Removes every hook of that name from every event.
  void unregister(std::string_view name);
  // Runs the event's hooks one after another, awaiting each; a failing hook is logged as
  // "Hook '<name>' failed on <event>: <error>" and the next one runs. Never throws.
  boost::asio::awaitable<void> emit(HookPayload payload);
  // Starts emit(payload) as one background task on the event loop and returns at once; does
  // nothing when no hook listens to the event.
  void emit_background(HookPayload payload);
  // {event, name, priority} per hook: events in the order they first got a hook, hooks in run
  // order.
  boost::json::array list_hooks() const;
  bool has_hooks(HookEvent event) const;
  // Forgets every hook (tests, data reset).
  void clear() { events_.clear(); }

 private:
  struct Hook {
    std::string name;
    HookHandler handler;
    int priority = 0;
  };
  struct EventHooks {
    HookEvent event;
    std::vector<Hook> hooks;
  };
  std::vector<EventHooks> events_;
};

HookRegistry& get_hook_registry();

// Registers the built-in hooks (audit log, memory extraction, auto-learn, start-up log) and
// logs "Built-in hooks registered".
void register_builtin_hooks();

}  // namespace vexo
