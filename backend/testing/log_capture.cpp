/*
 * Swaps spdlog's default logger for one that writes into an in-memory sink, and puts the former
 * one back on destruction. Readers copy the lines under the sink's lock and search that copy with
 * the lock released. Captures that overlap must end in reverse order, or a finished one's logger
 * is left as the default.
 */
#include "testing/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace halvo::testing {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  mutable std::mutex lines_mu;
  std::vector<std::string> lines;

  // Takes the bare payload, without spdlog's output pattern. The readers lock lines_mu, not the
  // mutex base_sink holds here, so the push must take it too.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    std::string line(level.data(), level.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    std::lock_guard lock(lines_mu);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), saved_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("test", sink_);
  // A new spdlog logger starts at info, which would drop debug lines; trace is still dropped.
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(saved_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->lines_mu);
  return sink_->lines;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) (out += l) += '\n';
  return out;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

bool LogCapture::contains(std::string_view needle) const { return count(needle) > 0; }

std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->lines_mu);
  sink_->lines.clear();
}

}  // namespace halvo::testing
