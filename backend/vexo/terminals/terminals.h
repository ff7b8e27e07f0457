// Background terminals: shell commands that run on behalf of a conversation (a development
// server, a long build, a watcher). The manager starts each command in its own process group,
// keeps its recent output, copies every output line into a log file (flushed after each read)
// and picks URLs, ports and event markers out of the output. Everything runs on the event
// loop; a terminal's output is read asynchronously by one monitor task, and its shell is
// reaped by another as soon as it exits.
// Thread: the manager and its terminals, the loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "process/spawn.h"

namespace vexo::senses {
class SensoryHub;
}

namespace vexo::terminals {

inline constexpr std::size_t kMaxBufferLines = 500;
inline constexpr std::size_t kMaxEvents = 100;
// An output line longer than this is kept as pieces of this size.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// How long a stop waits after SIGTERM before it kills what is left of the group.
inline constexpr std::chrono::milliseconds kStopGrace{500};

struct TerminalEvent {
  std::string terminal_id;
  std::string event_type;  // the marker's type, or "url_detected"
  std::string priority;    // the marker's priority, or "high" for a URL
  std::string message;
  std::chrono::system_clock::time_point timestamp;
  std::string raw_line;  // the whole output line that raised it
};

// What one output line holds: an event marker `[VEXO_EVENT:<type>:<priority>] message`, the
// URLs (http:// or https:// up to white space, '<', '>' or '"', without the punctuation or
// unmatched ')' that ends a sentence around them) and the ports of "port: 3000"-like texts.
struct LineMarker {
  std::string type, priority, message;
};
std::optional<LineMarker> find_event_marker(std::string_view line);
std::vector<std::string> find_urls(std::string_view line);
// The explicit port of a URL whose host is localhost or 127.0.0.1.
std::optional<long long> local_port(std::string_view url);
// The first of `urls` that names such a port: a dev server's own address, not one that its
// banner mentions (a first run of Next.js prints its telemetry page's address before its own).
std::optional<std::string> first_local_url(const std::vector<std::string>& urls);
std::vector<long long> find_port_mentions(std::string_view line);
// "<id>_<YYYYmmdd_HHMMSS>_<first 30 characters of the command, others than letters, digits,
// '_' and '-' as '_'>.log"
std::string log_file_name(std::string_view id, std::chrono::system_clock::time_point created,
                          std::string_view command);

class TerminalManager;

// One follower's view of a terminal's output: the lines that came after it subscribed, at most
// kCapacity of them waiting (a line that finds it full is lost for this follower only), and
// whether the terminal has ended.
class OutputQueue {
 public:
  static constexpr std::size_t kCapacity = 1000;
  OutputQueue();
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  std::size_t size() const { return lines_.size(); }
  // The waiting lines, oldest first, and the queue empty.
  std::vector<std::string> take();
  // True once the terminal has ended; every line it gave before is already queued.
  bool ended() const { return ended_; }
  // Until a line waits or the terminal has ended. Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  friend class VirtualTerminal;
  bool offer(const std::string& line);
  void end();
  struct Wake;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::unique_ptr<Wake> wake_;
};

using OutputQueuePtr = std::shared_ptr<OutputQueue>;

class VirtualTerminal {
 public:
  VirtualTerminal(std::string id, std::optional<std::string> name, std::string sequence_id,
                  std::string command, std::string working_dir);
  ~VirtualTerminal();
  VirtualTerminal(const VirtualTerminal&) = delete;
  VirtualTerminal& operator=(const VirtualTerminal&) = delete;

  std::string id;
  std::optional<std::string> name;
  std::string sequence_id;
  std::optional<int> pid;
  std::string command;
  std::string working_dir;
  std::string status = "starting";  // "starting", "running", "stopped", "error"
  std::optional<int> exit_code;     // the exit status, or minus the signal that ended it
  std::chrono::system_clock::time_point created_at;
  std::optional<std::chrono::system_clock::time_point> stopped_at;
  std::deque<std::string> output_buffer;  // each line with its line ending, oldest first
  std::size_t max_buffer_lines = kMaxBufferLines;
  std::vector<TerminalEvent> events;
  std::size_t max_events = kMaxEvents;
  std::vector<std::string> detected_urls;
  std::vector<long long> detected_ports;

  // Appends to the buffer (the oldest line goes beyond max_buffer_lines) and offers the line
  // to every follower without waiting.
  void add_output(std::string line);
  // A queue that receives every later output line.
  OutputQueuePtr subscribe_output();
  // A queue that is not subscribed is ignored.
  void unsubscribe_output(const OutputQueuePtr& queue);
  std::size_t followers() const { return subscribers_.size(); }
  // Ended: it has stopped (or failed) and its shell, once started, is reaped, so `exit_code`
  // is final.
  bool ended() const { return ended_; }
  // Until the terminal has ended. Cancellable.
  boost::asio::awaitable<void> wait_ended();
  void add_event(TerminalEvent event);
  // The last `lines` buffered lines (all when fewer) joined without separator.
  std::string get_recent_output(std::size_t lines = 50) const;
  boost::json::object to_dict() const;

  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  friend class TerminalManager;
  struct Process;
  std::filesystem::path log_path_;
  std::optional<halvo::process::Environment> env_;  // kept for a restart
  std::unique_ptr<Process> proc_;
  std::vector<OutputQueuePtr> subscribers_;
  bool ended_ = false;
  void end_if_done();
};

using TerminalPtr = std::shared_ptr<VirtualTerminal>;

class TerminalManager {
 public:
  TerminalManager();
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  // Receives every event of every terminal, in registration order; a callback that throws is
  // logged and the others still run.
  void register_event_callback(std::function<void(const TerminalEvent&)> callback);
  // Links the manager to the sensory hub: each new terminal gets its channel there, and each
  // event is pushed to it after the callbacks ran.
  void connect_sensory_hub(senses::SensoryHub& hub);

  // Starts `command` through /bin/sh in `working_dir` (WORKSPACE_DIR, created, when empty)
  // with standard output and error on one pipe and standard input on another. `env` is the
  // child's whole environment (the backend's children's environment when absent). The
  // terminal is registered before its process starts; when the start fails it stays, with
  // status "error", and the failure (std::system_error) reaches the caller.
  boost::asio::awaitable<TerminalPtr> create_terminal(
      std::string command, std::string sequence_id, std::string working_dir = "",
      std::optional<std::string> name = std::nullopt,
      std::optional<halvo::process::Environment> env = std::nullopt);

  TerminalPtr get_terminal(std::string_view id) const;
  TerminalPtr get_terminal_by_name(std::string_view name) const;  // the first of that name
  std::vector<TerminalPtr> get_terminals_for_sequence(std::string_view sequence_id) const;
  const std::vector<TerminalPtr>& get_all_terminals() const { return terminals_; }
  std::vector<TerminalPtr> get_running_terminals() const;

  // SIGTERM (SIGKILL when `force`) to the terminal's process group, then, after up to
  // kStopGrace, SIGKILL to whatever is left of it. False for an unknown id or a terminal
  // that is not running.
  boost::asio::awaitable<bool> stop_terminal(std::string_view id, bool force = false);
  // Writes `text` as it is to the terminal's standard input; false when it cannot.
  boost::asio::awaitable<bool> send_input(std::string_view id, std::string text);
  // Stops a running terminal, then starts its command again as a new terminal (same
  // conversation, folder, name and environment). Null for an unknown id.
  boost::asio::awaitable<TerminalPtr> restart_terminal(std::string_view id);
  // Null for an unknown id.
  std::optional<std::string> get_terminal_output(std::string_view id, std::size_t lines = 50) const;
  std::vector<TerminalEvent> get_terminal_events(std::string_view id,
                                                 std::optional<std::string_view> priority = {}) const;

  // Force-stops every running terminal (and any process group still led by a terminal's
  // shell), then forgets every terminal. The id counter goes on.
  boost::asio::awaitable<void> shutdown();

  std::size_t count() const { return terminals_.size(); }

 private:
  boost::asio::awaitable<void> monitor(TerminalPtr t);
  boost::asio::awaitable<void> reap(TerminalPtr t);
  void handle_line(VirtualTerminal& t, const std::string& line);
  void notify(const VirtualTerminal& t, const TerminalEvent& e);

  std::vector<TerminalPtr> terminals_;
  unsigned long long counter_ = 0;
  std::vector<std::function<void(const TerminalEvent&)>> callbacks_;
  senses::SensoryHub* hub_ = nullptr;
};

// The process-wide manager, made on first use and linked to the process-wide sensory hub.
TerminalManager& get_terminal_manager();

}  // namespace vexo::terminals
