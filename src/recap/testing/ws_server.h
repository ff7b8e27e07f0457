// Starts testing/ws_server.py (Python websockets) and collects the JSON lines it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvo::recap::testing {

class WsTestServer {
 public:
  explicit WsTestServer(const std::string& mode = "accept", int port = 0);
  ~WsTestServer();
  int port() const { return port_; }
  bool ok() const { return port_ > 0; }

  std::vector<std::string> lines();
  // Waits (bounded by `limit`, a safety net only) until `pred` holds for the lines so far.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  // Lines containing `needle`.
  std::size_t count(const std::string& needle);

 private:
  void reader();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// A TCP port on 127.0.0.1 that nothing listens on.
int closed_port();

}  // namespace halvo::recap::testing
