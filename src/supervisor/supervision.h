// Keeping the backend running: the port and token, freeing the port, the readiness wait,
// the liveness probe, stopping the process group, restarts and the watchdog thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/app_handle.h"

namespace halvo::shell {

inline constexpr std::string_view kBackendRestartedEvent = "backend-restarted";

uint16_t backend_port();
// 64 lowercase hex characters: two random version-4 UUIDs without hyphens, made once.
std::string ensure_backend_token();
void reclaim_port(uint16_t port);
bool wait_for_backend(uint16_t port);
bool is_backend_alive();
// SIGTERM to the backend's process group, the wait for it to end (kill_grace at most), then
// SIGKILL to what is left of the group.
void kill_backend_for(std::string_view reason);
// Waits until `pid` has ended (reaped when it is our child), `bound` at most; true when it has.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds bound);
bool restart_backend(uint16_t port);
// The watchdog thread (detached); `app` must outlive it.
void start_watchdog(uint16_t port, fw::AppHandle& app);
// The backend start thread (detached, parks for good after the first start).
void start_backend_thread(uint16_t port, std::optional<std::filesystem::path> resource_dir,
                          std::optional<std::filesystem::path> app_data_dir);

}  // namespace halvo::shell
