// Diagnostic lines of the capture engine. They go to standard error, one line each; tests may
// install their own sink to read them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halvo::recap {

using LogSink = std::function<void(std::string_view line)>;

// Writes one line (a line break is added). Any thread; lines do not interleave.
void log_line(std::string_view line);
// Replaces where lines go; an empty sink restores standard error. Returns the previous sink.
// Any thread; the sink is called under the log's mutex.
LogSink set_log_sink(LogSink sink);

}  // namespace halvo::recap
