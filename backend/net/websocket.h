// A WebSocket connection, server or client side. Reads are awaited by one task at a time;
// sends may come from any task on the loop: they are queued and written in order.
#pragma once

#include "net/http.h"

namespace net {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next message; nullopt once the connection is closed (by either side) or failed.
  virtual awaitable<std::optional<WsMessage>> read() = 0;
  // Queues a message and waits until it is written; false when the connection is closed or the
  // write failed or timed out (the connection is then closed).
  virtual awaitable<bool> send_text(std::string text) = 0;
  virtual awaitable<bool> send_binary(std::string data) = 0;
  // Queues a message without waiting. False when the connection is closed or its send queue is
  // full (a peer that does not read); a write that stalls past the write time-out closes the
  // connection. Used by broadcasters so that one slow peer cannot hold the others back.
  virtual bool post_text(std::string text) = 0;
  // Sends a Close frame with the code and reason and waits (bounded) for the peer's.
  virtual awaitable<void> close(int code = 1000, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;
  // The Close code and reason received from the peer, once closed by it.
  virtual std::optional<int> close_code() const = 0;
  virtual std::string close_reason() const = 0;
  // Messages waiting in the send queue.
  virtual std::size_t queued() const = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

// Runs after the upgrade was accepted; the connection closes when it returns (if still open).
// `req` is the upgrade request (path params, query, headers).
using WsHandler = std::function<awaitable<void>(WebSocketPtr, Request&)>;

}  // namespace net
