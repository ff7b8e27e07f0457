// The program's start, moment by moment: each first occurrence of a named moment is logged
// with the time since exec, so that a slow start can be read from the log.
#pragma once

#include <string_view>

namespace halvo::fw {

// Milliseconds since the process was started (exec), from the kernel's record; -1 if unknown.
long long ms_since_process_start();
// Writes "[HalvoPhone] start: <moment> after <ms> ms" the first time `moment` is named.
void log_start_moment(std::string_view moment);

}  // namespace halvo::fw
