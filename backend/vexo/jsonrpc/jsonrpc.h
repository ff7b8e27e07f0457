// JSON-RPC 2.0 between us and one peer, over a framing its user gives (a `Transport`): ids
// counted from 1, the requests we wait on with their time-outs, the peer's requests answered
// by our handler, its notifications handed on. When the peer's stream ends, every waiting
// request fails at once, and so does every later one.
// Thread: the loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace vexo::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// One whole message at a time, in both directions.
class Transport {
 public:
  virtual ~Transport() = default;
  // The next message's body, or nothing at the end of the stream.
  virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
  // Writes one message whole; false when it could not be written.
  virtual boost::asio::awaitable<bool> write(std::string body) = 0;
  // Ends the stream: a read in progress returns nothing.
  virtual void close() = 0;
};

// An error answer of the peer (or one our handler gives the peer).
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, std::string message, boost::json::value data = nullptr)
      : std::runtime_error(std::move(message)), code_(code), data_(std::move(data)) {}
  int code() const { return code_; }
  const boost::json::value& data() const { return data_; }

 private:
  int code_;
  boost::json::value data_;
};

// No answer within the request's time-out.
class Timeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer's stream has ended, or a message could not be written to it.
class PeerGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Handlers {
  // Answers a request of the peer: its result, or an RpcError thrown. Unset: every request
  // is answered "Method not found".
  std::function<boost::asio::awaitable<boost::json::value>(std::string method, boost::json::value params)>
      request;
  // Receives each notification of the peer.
  std::function<void(std::string_view method, const boost::json::value& params)> notification;
};

struct Options {
  // What an error answer without a message says.
  std::string default_error = "JSON-RPC error";
  // What waiting requests fail with when the peer's stream ends.
  std::string gone = "peer closed the connection";
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(std::unique_ptr<Transport> transport, Handlers handlers, Options options = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts reading the peer's messages on the loop of `ex`.
  void start(const boost::asio::any_io_executor& ex);

  // Sends a request and waits for its answer: the `result` (null included). Throws RpcError
  // for an error answer, Timeout after `timeout` (the id is then forgotten, so a late answer
  // is dropped), PeerGone when the stream has ended or the write failed.
  boost::asio::awaitable<boost::json::value> request(std::string method, boost::json::value params,
                                                     std::chrono::steady_clock::duration timeout);
  // Sends a notification; false when it could not be written.
  boost::asio::awaitable<bool> notify(std::string method, boost::json::value params);

  // Stops reading; waiting requests fail with PeerGone.
  void close();
  bool ended() const { return ended_; }
  std::size_t pending() const { return pending_.size(); }
  std::int64_t last_id() const { return last_id_; }

 private:
  struct Waiting;
  struct Sweep;
  void arm_sweep(std::chrono::steady_clock::time_point deadline);
  void sweep();
  boost::asio::awaitable<void> read_loop(std::shared_ptr<Peer> self);
  boost::asio::awaitable<void> answer(std::shared_ptr<Peer> self, boost::json::value id, std::string method,
                                      boost::json::value params);
  void dispatch(boost::json::value message);
  void end();
  boost::asio::awaitable<bool> send(std::string body);

  std::unique_ptr<Transport> transport_;
  Handlers handlers_;
  Options options_;
  std::int64_t last_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Waiting>> pending_;
  // One timer for every waiting request's time-out, set for the earliest of them.
  std::unique_ptr<Sweep> sweep_;
  bool ended_ = false;
  bool started_ = false;
  std::optional<boost::asio::any_io_executor> ex_;
};

}  // namespace vexo::jsonrpc
