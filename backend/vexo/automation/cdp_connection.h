// One DevTools protocol connection to a browser: commands with ids, their replies, and events.
//
// The messages travel over a transport: the browser's debugging pipe (JSON texts ending in a
// NUL byte) or a WebSocket (one text frame each). One reader task completes each pending
// command by its id, hands events to the subscribers and drops replies nobody waits for. A
// command fails when its reply has not come within the time-out after it was sent, when the
// connection closes, and with "CDP error: …" when the browser answers an error. A message over
// 10 MiB closes the connection.
//
// Thread: the loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/sleep.h"
#include "net/websocket.h"

namespace vexo::automation {

inline constexpr std::size_t kCdpMaxMessage = 10u << 20;

// Carries whole messages. read() yields nullopt once the transport is closed or failed.
class CdpTransport {
 public:
  virtual ~CdpTransport() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
  virtual boost::asio::awaitable<bool> write(std::string message) = 0;
  virtual void close() = 0;
};

// The debugging pipe: reads from `read_fd`, writes to `write_fd` (both taken over).
std::unique_ptr<CdpTransport> pipe_transport(const boost::asio::any_io_executor& ex, int read_fd,
                                             int write_fd, std::size_t max_message = kCdpMaxMessage);
// A connected WebSocket (its message limit is set when it is opened).
std::unique_ptr<CdpTransport> websocket_transport(net::WebSocketPtr ws);

// A failed command: the browser's error, a time-out or a closed connection.
class CdpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CdpEvent {
  std::string method;
  boost::json::object params;
  std::string session_id;  // empty for the browser's own events
};

class CdpConnection : public std::enable_shared_from_this<CdpConnection> {
 public:
  struct Options {
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
    net::SleepFn sleep;  // empty: the loop's timer
  };
  struct Command {
    std::string method;
    boost::json::object params;  // sent only when not empty
    std::string session_id;      // a target's session; empty for the browser
    std::optional<std::chrono::steady_clock::duration> timeout;  // else Options::timeout
  };
  using EventHandler = std::function<void(const CdpEvent&)>;

  // Starts the reader on `ex`.
  static std::shared_ptr<CdpConnection> open(const boost::asio::any_io_executor& ex,
                                             std::unique_ptr<CdpTransport> transport,
                                             Options options);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // The reply's `result` (empty when it has none). Throws CdpError.
  boost::asio::awaitable<boost::json::object> call(Command command);
  boost::asio::awaitable<boost::json::object> send(std::string method,
                                                   boost::json::object params = {});

  std::uint64_t subscribe(EventHandler handler);
  void unsubscribe(std::uint64_t id);

  // Closes the transport and fails every pending command. Idempotent.
  void close();
  bool is_open() const { return open_; }
  // Commands awaiting their reply.
  std::size_t pending() const { return pending_.size(); }

  struct Pending;

 private:
  CdpConnection(std::unique_ptr<CdpTransport> transport, Options options);
  boost::asio::awaitable<void> read_loop();
  void dispatch(const std::string& text);
  void fail_all(const std::string& why);
  boost::asio::awaitable<void> watch_deadlines();

  std::unique_ptr<CdpTransport> transport_;
  Options options_;
  bool open_ = true;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::uint64_t, EventHandler> handlers_;
  std::uint64_t next_handler_ = 0;
  bool watchdog_running_ = false;
  std::chrono::steady_clock::time_point watchdog_at_;
  boost::asio::cancellation_signal watchdog_signal_;
};

}  // namespace vexo::automation
