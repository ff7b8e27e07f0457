// Process-level set-up that runs before the application exists.
#pragma once

#include "net/server.h"

#include <string>

namespace vexo {

// Name of the environment variable that sets the log level (debug, info, warning, error,
// critical; default info).
inline constexpr const char* kLogLevelEnv = "HALVO_LOG_LEVEL";

// One console sink on standard error at the level of HALVO_LOG_LEVEL.
void setup_logging();
// Arms a handler that appends the crashing thread's stack trace to logs/faulthandler.log under
// the data path when the process dies of a fatal signal.
void setup_fault_handler();
// "[HalvoPhone] ssl bootstrap: …" on standard output.
void log_ssl_bootstrap();
// HALVO_PHONE_BACKEND_TOKEN, trimmed; read once.
std::string launch_token();
// The access-log line of one request, except for the often-polled liveness paths.
void log_access(const net::AccessLogEntry& e);
// The request target with the value of a `token` query parameter masked.
std::string redact_target(std::string_view target);
// True for the targets whose access-log lines are dropped.
bool is_quiet_access_target(std::string_view target);

}  // namespace vexo
