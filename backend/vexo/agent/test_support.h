// Shared by the tests of the core's libraries: temporary folders, settings on a temporary data
// folder, running a coroutine on the one event loop, a replaceable clock and captured logs.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "net/http.h"
#include "net/runtime.h"
#include "vexo/config/settings.h"
#include "vexo/config/test_support.h"

namespace vexo::test_support {

// Temporary folders and whole-file reads and writes, as the settings tests have them.
using config::test_support::read_file;
using config::test_support::TempDir;
using config::test_support::write_file;

// Installs process-wide settings whose data folder is `data_dir` (program folder beside it).
inline config::Settings& install_test_settings(const std::filesystem::path& data_dir,
                                               config::EnvMap env = {}) {
  env.emplace("HALVO_PHONE_DATA_PATH", data_dir.string());
  return config::install_settings(
      config::Settings::build(env, data_dir.parent_path() / "program"));
}

// Runs `task` on net::io() until it ends (other tasks on the loop run meanwhile, and stay
// pending afterwards); rethrows its failure.
template <class T>
T run_io(net::awaitable<T> task) {
  auto& io = net::io();
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_io(net::awaitable<void> task) {
  auto& io = net::io();
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("the event loop stopped before the task ended");
}

// Lets the loop run its ready work for `d` of real time (short: a few milliseconds).
inline void run_io_for(std::chrono::milliseconds d) {
  run_io([](std::chrono::milliseconds d) -> net::awaitable<void> { co_await net::sleep_for(d); }(d));
}

// Runs the loop until `done()` holds (checked after every short turn), at most `limit`; true
// when it came to hold. Waits on what a test expects instead of a fixed time.
inline bool run_io_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    run_io_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The wall clock of net::clock(), set by the test; restored on destruction.
class FakeWallClock {
 public:
  explicit FakeWallClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : now_(std::make_shared<std::chrono::system_clock::time_point>(start)),
        saved_(net::clock().now_system) {
    auto now = now_;
    net::clock().now_system = [now] { return *now; };
  }
  ~FakeWallClock() { net::clock().now_system = saved_; }
  FakeWallClock(const FakeWallClock&) = delete;
  FakeWallClock& operator=(const FakeWallClock&) = delete;

  std::chrono::system_clock::time_point now() const { return *now_; }
  void advance(std::chrono::system_clock::duration d) { *now_ += d; }
  void set(std::chrono::system_clock::time_point t) { *now_ = t; }

 private:
  std::shared_ptr<std::chrono::system_clock::time_point> now_;
  std::function<std::chrono::system_clock::time_point()> saved_;
};

// Captures every log line (debug included) while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), saved_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "<level>: <message>" per line, e.g. "warning: MCP initialization skipped: …".
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    std::mutex mu;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mu);
      const auto level = spdlog::level::to_string_view(msg.level);
      lines.push_back(std::string(level.data(), level.size()) + ": " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> saved_;
};

}  // namespace vexo::test_support
