// Lifecycle hooks: named asynchronous handlers per event, run in priority order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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
  // Background emissions still running.
  std::size_t background_count() const { return tasks_.size(); }
  // Waits up to `grace` for the background emissions, cancels those still running and waits
  // up to `grace` more for them to end.
  boost::asio::awaitable<void> shutdown_background(std::chrono::milliseconds grace);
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
  std::uint64_t next_task_ = 0;
  std::map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> tasks_;
};

// Thread: the loop thread only.
HookRegistry& get_hook_registry();

// Registers the built-in hooks (audit log, memory extraction, auto-learn, start-up log) and
// logs "Built-in hooks registered".
void register_builtin_hooks();

// What the built-in hooks use of the parts above the agent runtime; main sets them. An entry
// left empty makes its hook do nothing (memory extraction) or fail softly (auto-learn).
struct BuiltinHookServices {
  // One completion with COMPACTION_MODEL, temperature 0.1, at most 1024 tokens.
  std::function<boost::asio::awaitable<std::string>(std::string prompt)> complete;
  // The skill save of the learned-skills tools, without an agent context: its result text.
  std::function<boost::asio::awaitable<std::string>(boost::json::object skill)> save_skill;
  // Sends one event to every window.
  std::function<void(const boost::json::object&)> broadcast;
  // Starts the memory extraction of a finished conversation and returns at once.
  std::function<void(std::string sequence_id, const boost::json::array& messages)>
      extract_memories;
};
BuiltinHookServices& builtin_hook_services();

// DATA_DIR/logs/audit: one audit-<UTC date>.jsonl file per day.
std::filesystem::path audit_dir();

// The auto-learn hook (chat:done) and its parts.
inline constexpr std::chrono::seconds kAutoLearnDebounce{600};
inline constexpr std::size_t kAutoLearnMaxHashes = 50;
boost::asio::awaitable<void> auto_learn_hook(const HookPayload& payload);
std::string auto_learn_prompt(const boost::json::array& messages);
// The first 16 hex digits of the SHA-256 of the lower-cased title and sorted tags.
std::string skill_hash(std::string_view title, const boost::json::value& tags);
// The skill of a model answer (a code fence removed), or nothing for a skip or missing
// fields; throws when the answer is not JSON.
std::optional<boost::json::object> parse_skill_answer(std::string_view answer);
// Forgets the debounce time and the duplicate hashes (tests).
void reset_auto_learn_state();

}  // namespace vexo
