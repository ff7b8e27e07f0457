// The running state of one conversation: its history, identity, transient inputs, stop flag
// and summary file. Used only from the event loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "vexo/agent/profiles.h"

namespace vexo {

inline constexpr const char* kDefaultAgentName = "Zarel";

struct CanvasState;

// An image waiting to be shown to the model.
struct PendingImage {
  std::string data;        // base64
  std::string media_type;  // "image/jpeg"
  std::optional<std::string> path;
  std::optional<std::string> type;
};

// A stop request that tasks can test or wait on. Setting it wakes every wait at once.
class StopFlag {
 public:
  StopFlag() = default;
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  bool is_set() const { return set_; }
  void set();
  void clear() { set_ = false; }
  // Waits `d`, or less when the flag is (or becomes) set; true when it ended on the flag.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d);

 private:
  bool set_ = false;
  std::vector<std::function<void()>> wakers_;
};

struct AgentContext {
  std::string session_id;   // identity of this object (a UUID v4)
  std::string sequence_id;  // the conversation id; empty for a context of a route
  bool is_paused = false;
  bool is_task_execution = false;
  // For a spawned agent's context: the conversation that spawned it and how deep the chain of
  // spawning conversations is (1 for an agent spawned by a plain conversation).
  std::optional<std::string> parent_sequence_id;
  int spawn_depth = 0;
  std::optional<std::string> wake_reason;
  std::string agent_name = kDefaultAgentName;
  std::string voice = "neutral";
  std::optional<AgentProfile> profile;
  // Local time with its UTC offset at creation ("2026-03-01T09:15:02.123456+01:00").
  std::string current_time;
  // UTC; set at creation and on each resume through get_or_create_session.
  std::chrono::system_clock::time_point last_active;
  boost::json::array messages;
  std::optional<std::string> sequence_summary;
  std::optional<std::string> project_id;
  std::vector<PendingImage> pending_images;
  std::optional<std::string> last_snapshot_hash;
  // {summary, compacted_count, kept_count} of a compaction the next marker reports.
  std::optional<boost::json::object> compaction_event;
  int terminal_error_count = 0;
  // The canvas panel, created on first use (canvas.h).
  std::shared_ptr<CanvasState> canvas_state;
  StopFlag cancelled;

  bool is_cancelled() const { return cancelled.is_set(); }
  void cancel() { cancelled.set(); }
  void reset_cancel() { cancelled.clear(); }

  // The summary file: summaries/<sequence id>.md in the data folder. A context without a
  // conversation id has none (reads nothing, writes nothing).
  std::optional<std::string> load_sequence_summary();
  void save_sequence_summary(const std::string& summary);
  void clear_sequence_summary();

  // Prompt sections.
  std::string format_terminals_for_context() const;
  std::string get_parallel_sequences_info() const;
  std::string get_vital_signs_compact() const;

  // Soul and memory, through the memory store (empty while no store is connected).
  boost::asio::awaitable<std::string> get_soul() const;
  boost::asio::awaitable<std::string> get_long_memory() const;
  boost::asio::awaitable<std::string> get_memory_file(const std::string& category) const;
  // Replaces a unique category's text; std::invalid_argument for any other category.
  boost::asio::awaitable<void> update_memory_file(const std::string& category, const std::string& text);
  // Adds `content` under the "## <section>" heading of a unique category (an item for a
  // multi-row one); std::invalid_argument for an unknown category.
  boost::asio::awaitable<void> append_to_memory(const std::string& category, const std::string& section,
                                                const std::string& content);
  // Replace or remove the first occurrence in a unique category; the answer text says whether
  // it was found. std::invalid_argument for a category that is not unique or is empty.
  boost::asio::awaitable<std::string> edit_memory(const std::string& category, const std::string& old_text,
                                                  const std::string& new_text);
  boost::asio::awaitable<std::string> delete_from_memory(const std::string& category,
                                                         const std::string& text);
};

// `t` as local time with its offset, ISO 8601 with microseconds when not zero.
std::string local_iso_time(std::chrono::system_clock::time_point t);
// `t` in UTC, ISO 8601 with microseconds when not zero: "2026-03-01T08:15:02.123456+00:00".
std::string utc_iso_time(std::chrono::system_clock::time_point t);

}  // namespace vexo
