// The coding-agent server: one process for the backend's life, started on first need with a
// configuration pointing it at the model gateway, one event stream to it whose events go to
// the chat streams waiting for them (by folder and session), and one session per application
// folder. The server is an outside program: OPENCODE_BINARY_PATH, or a development source tree
// built with bun.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "net/client.h"
#include "net/task.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::coding {

// The server cannot be found, built or started (the chat and session-creation routes answer
// 503 with the message).
class OpencodeStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered a call with an error status.
class OpencodeCallError : public std::runtime_error {
 public:
  OpencodeCallError(int status, std::string body)
      : std::runtime_error("coding-agent server answered " + std::to_string(status) + ": " + body),
        status(status),
        body(std::move(body)) {}
  int status;
  std::string body;
};

// Events for one chat stream: the event-stream task pushes, the stream pops. Unbounded.
// Thread: the loop thread only.
class EventQueue {
 public:
  explicit EventQueue(const boost::asio::any_io_executor& ex);
  void push(boost::json::value payload);
  // No more events will come (the server ended): pop() answers nothing once the queue is empty.
  void close();
  // The next event, waiting for it; nothing once closed and empty. Cancellable.
  boost::asio::awaitable<std::optional<boost::json::value>> pop();
  // The next event if one waits.
  std::optional<boost::json::value> try_pop();
  std::size_t size() const { return items_.size(); }

 private:
  std::deque<boost::json::value> items_;
  boost::asio::steady_timer wake_;
  bool waiting_ = false;
  bool closed_ = false;
};

// The build folder of a development tree on this system: "opencode-linux-x64",
// "opencode-darwin-arm64", "opencode-windows-x64", …
std::string opencode_build_folder(std::string_view sysname, std::string_view machine);

// The times of the start, replaceable by tests.
struct OpencodeTimings {
  std::chrono::milliseconds probe_interval{500};
  int probe_tries = 60;
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds stream_retry{1000};
  std::chrono::milliseconds stream_status_retry{2000};
};

// Thread: the loop thread only.
class OpencodeManager {
 public:
  OpencodeManager();
  ~OpencodeManager();

  std::string base_url() const;
  // Makes sure the server runs and answers, and that the event stream is open. Throws
  // OpencodeStartError.
  boost::asio::awaitable<void> start();
  // Stops the event stream and the server: SIGTERM to its group, `grace` to end, then SIGKILL.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool running() const;

  std::shared_ptr<EventQueue> subscribe_events(const std::string& subscriber_id, const std::string& session_id,
                                               const std::filesystem::path& folder);
  void unsubscribe_events(const std::string& subscriber_id);
  std::size_t subscriber_count() const { return subscribers_.size(); }

  boost::asio::awaitable<std::string> get_or_create_session(const std::filesystem::path& folder);
  boost::asio::awaitable<std::string> create_session(const std::filesystem::path& folder);
  boost::asio::awaitable<boost::json::value> revert_session_message(const std::filesystem::path& folder,
                                                                    const std::string& session_id,
                                                                    const std::string& message_id);

  // One call to the server for `folder` (its `directory` query and header): `path` is the
  // server's path with every id already a single encoded segment (see path_segment). Throws
  // net::ClientError when the server cannot be reached.
  boost::asio::awaitable<net::ClientResponse> call(std::string method, std::string path,
                                                   const std::filesystem::path& folder,
                                                   std::optional<boost::json::value> body,
                                                   std::chrono::milliseconds timeout,
                                                   std::vector<std::pair<std::string, std::string>> query = {});

  // Hands one event-stream envelope to the subscribers it concerns.
  void dispatch(boost::json::value envelope);

  OpencodeTimings& timings() { return timings_; }

 private:
  struct Server;
  struct Subscriber {
    std::shared_ptr<EventQueue> queue;
    std::string session_id;
    std::filesystem::path folder;
  };
  struct Executable {
    std::filesystem::path program;
    std::filesystem::path cwd;
  };

  boost::asio::awaitable<Executable> find_executable();
  boost::asio::awaitable<void> free_port(int port);
  void ensure_event_stream();
  boost::asio::awaitable<void> event_stream();
  boost::asio::awaitable<void> watch(std::shared_ptr<Server> server);
  boost::asio::awaitable<void> wait_for_stream(std::chrono::steady_clock::time_point deadline);
  std::string take_error_log();
  const std::filesystem::path& resolved(const std::string& directory);

  OpencodeTimings timings_;
  utils::AsyncMutex lock_;
  std::shared_ptr<Server> server_;
  std::map<std::string, std::string> sessions_;  // resolved folder → session id
  std::map<std::string, Subscriber> subscribers_;
  net::Task stream_task_;
  bool stream_connected_ = false;
  std::map<std::string, std::filesystem::path> resolved_cache_;
  int error_log_fd_ = -1;
};

OpencodeManager& get_opencode_manager();

// `id` as one path segment: percent-encoded so that it can hold neither "/" nor a dot step.
std::string path_segment(std::string_view id);
// The folder resolved (links followed) to an absolute path, as the session cache keys it.
std::filesystem::path resolve_folder(const std::filesystem::path& folder);

}  // namespace vexo::coding
