/*
 * Hands each line to the installed sink or writes it to standard error, under one mutex that
 * replacing the sink also takes.
 */
#include "log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace halvo::recap {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& current_sink() {
  static LogSink s;
  return s;
}

}  // namespace

void log_line(std::string_view line) {
  std::lock_guard lock(sink_mutex());
  if (auto& sink = current_sink()) {
    // The mutex is held here and is not recursive, so a sink must not log or replace the sink
    // itself.
    sink(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  LogSink prev = std::move(current_sink());
  current_sink() = std::move(sink);
  return prev;
}

}  // namespace halvo::recap
