// Shared helpers of the engine's tests: an event recorder, a log collector, a stepping clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "events.h"
#include "log.h"

namespace halvo::recap::testing {

// Captures what the engine reports while a test runs: health events, log lines and time. The event
// sink and the log collector append under a mutex and hand out copies, so a test can examine a
// snapshot while more arrives. Both event callbacks notify one condition variable, which the wait
// methods sleep on. The log collector and the clock give out callbacks that hold a bare `this`, so
// the objects must outlive their use.
class RecordingSink : public EventSink {
 public:
  void capture_health(const CaptureHealth& h) override {
    std::lock_guard l(mu_);
    capture_.push_back(h);
    cv_.notify_all();
  }
  void stream_health(const StreamHealth& h) override {
    std::lock_guard l(mu_);
    stream_.push_back(h);
    cv_.notify_all();
  }
  std::vector<CaptureHealth> capture() {
    std::lock_guard l(mu_);
    return capture_;
  }
  std::vector<StreamHealth> stream() {
    std::lock_guard l(mu_);
    return stream_;
  }
  // Waits until `pred` holds; the limit is a safety net for a broken build, not a measurement.
  bool wait(const std::function<bool(const std::vector<CaptureHealth>&,
                                     const std::vector<StreamHealth>&)>& pred,
            std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    std::unique_lock l(mu_);
    // The predicate runs with mu_ held, so it must look at its two arguments and not call
    // capture() or stream(), which would lock mu_ again.
    return cv_.wait_for(l, limit, [&] { return pred(capture_, stream_); });
  }
  bool wait_capture(std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    return wait([n](auto& c, auto&) { return c.size() >= n; }, limit);
  }
  bool wait_stream(std::size_t n,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    return wait([n](auto&, auto& s) { return s.size() >= n; }, limit);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CaptureHealth> capture_;
  std::vector<StreamHealth> stream_;
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    prev_ = set_log_sink([this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
    });
  }
  // Puts back the sink that was active at construction; nested captures must therefore end in
  // reverse order.
  ~LogCapture() { set_log_sink(std::move(prev_)); }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::size_t count(const std::string& needle) {
    std::size_t n = 0;
    // Counts matching lines, not occurrences. lines() takes the lock, so count() must not hold it
    // here.
    for (auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink prev_;
};

// A clock that moves only when told to.
class StepClock {
 public:
  Clock::time_point now() const {
    std::lock_guard l(mu_);
    return t_;
  }
  void advance(Clock::duration d) {
    std::lock_guard l(mu_);
    t_ += d;
  }
  NowFn fn() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point t_ = Clock::now();
};

}  // namespace halvo::recap::testing
