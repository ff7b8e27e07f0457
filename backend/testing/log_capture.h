// Test support of the backend: every log line the default logger writes while a capture lives.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace halvo::testing {

// Replaces the default logger (debug level and up) while it lives and keeps each line as
// "<level>: <message>", e.g. "warning: MCP initialization skipped: …".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Every line, each ended by "\n".
  std::string text() const;
  // The lines that hold `needle`, in order.
  std::vector<std::string> matching(std::string_view needle) const;
  bool contains(std::string_view needle) const;
  // How many lines hold `needle`.
  std::size_t count(std::string_view needle) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> saved_;
};

}  // namespace halvo::testing
