// The HTTP/1.1 + WebSocket server on Beast. One io_context, one coroutine per connection.
#pragma once

#include "net/app.h"

#include <boost/asio/io_context.hpp>

namespace net {

struct AccessLogEntry {
  std::string remote;  // "127.0.0.1:53422"
  std::string method;
  std::string target;
  int status = 0;
};

class Server {
 public:
  Server(asio::io_context& io, const App& app);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; throws std::system_error when the address cannot be bound. Port 0 picks a
  // free port. Returns the bound port.
  std::uint16_t listen(const std::string& host, std::uint16_t port);
  // Starts accepting (on the io_context).
  void start();
  // Stops accepting and closes every open connection; returns at once.
  void stop();
  // Called after each HTTP response is written (not for WebSocket traffic).
  void on_access(std::function<void(const AccessLogEntry&)> cb);
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
