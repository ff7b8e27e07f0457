// Process-level set-up that runs before the application exists.
#pragma once

#include "net/server.h"

#include <functional>
#include <string>

namespace vexo {

// Name of the environment variable that sets the log level (debug, info, warning, error,
// critical; default info).
inline constexpr const char* kLogLevelEnv = "HALVO_LOG_LEVEL";

// SIGTERM and SIGINT on net::io(): logs "Received signal <n> (<NAME>) — exiting" at critical
// level, then calls `on_signal(n)`; without one, runs shutdown() and exits with 128 + n.
// Also logs an exception that nothing caught ("Unhandled exception — <type>: <message>")
// before passing it to the previous terminate handler.
void install_crash_handlers(std::function<void(int)> on_signal = {});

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
// The request target with the values of secret query parameters masked (`token`, `code`,
// `password`, `secret`, any name ending in `_token` or `_key` and the like, recognised by their
// decoded names, so that `%74oken` is `token` too), the whole query of the sign-in callback
// masked (judged on the decoded path: `/api/halvo/%63allback` is the callback), and the rest
// made safe for a log line (net::log_safe).
std::string redact_target(std::string_view target);
// Raises the soft limit of open descriptors to the hard limit (the server holds one per
// connection); returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit();
// True for the targets whose access-log lines are dropped.
bool is_quiet_access_target(std::string_view target);

}  // namespace vexo
