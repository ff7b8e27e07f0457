// Starting the backend service: the orphan reap, the start-up log, finding the executable,
// the env file, seeding the data folder, the environment and the child itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/dirs.h"
#include "framework/result.h"

namespace halvo::shell {

// Environment variable naming the backend executable of a development run.
inline constexpr std::string_view kBackendBinEnv = "HALVO_PHONE_BACKEND_BIN";
// Asks the backend to write its output line by line.
inline constexpr std::string_view kUnbufferedEnv = "HALVO_PHONE_UNBUFFERED";

struct BackendChild {
  pid_t pid = -1;
};

// One complete start; nothing when no backend could be started. Never throws.
std::optional<BackendChild> spawn_backend(uint16_t port,
                                          const std::optional<std::filesystem::path>& resource_dir,
                                          const std::optional<std::filesystem::path>& app_data_dir);

// PATH with /usr/local/bin, /usr/local/sbin, /snap/bin and ~/.local/bin put in front when
// they exist and are missing.
std::string get_enriched_path(const fw::EnvLookup& env = fw::process_env);

fw::Status copy_dir_recursive(const std::filesystem::path& source,
                              const std::filesystem::path& destination);

// The executable of a development run: $HALVO_PHONE_BACKEND_BIN, else the build tree's
// backend beside this program (<dir of halvo-phone>/../backend/main/main).
std::filesystem::path dev_backend_executable(const fw::EnvLookup& env = fw::process_env);

// Every executable that counts as this program's backend for freeing the port.
std::vector<std::filesystem::path> backend_executables(
    const std::optional<std::filesystem::path>& resource_dir);

// Ends the processes of this program's backend that still listen on the port (SIGTERM, a
// pause, SIGKILL); other listeners are reported and left alone.
void reap_orphans(uint16_t port, const std::vector<std::filesystem::path>& executables);

}  // namespace halvo::shell
