// The desktop program's frame: start-up, the setup sequence and the exit steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "framework/app.h"
#include "framework/context.h"
#include "framework/dirs.h"

namespace halvo::shell {

// Overrides the backend port for tests (the program otherwise always uses 18741).
inline constexpr std::string_view kPortOverrideEnv = "HALVO_PHONE_BACKEND_PORT";
inline constexpr std::string_view kResourceDirEnv = "HALVO_PHONE_RESOURCE_DIR";

// Builds the generated application context; nothing when that fails.
std::optional<fw::Context> inner();

// The port the program serves its backend on.
uint16_t configured_port(const fw::EnvLookup& env = fw::process_env);

// $HALVO_PHONE_RESOURCE_DIR when it names something that exists, else the framework's
// resource directory joined with bundled-resources; unknown without either.
std::optional<std::filesystem::path> resolve_resource_dir(
    const fw::Result<std::filesystem::path>& framework_dir,
    const fw::EnvLookup& env = fw::process_env);

// The lines appended to backend-startup.log at each launch.
std::string launch_header(const std::optional<std::filesystem::path>& resource_dir,
                          const std::optional<std::filesystem::path>& app_data_dir, uint16_t port);

fw::Status setup(fw::GtkApp& app, uint16_t port);

// Returns only when the event loop has ended; the process then ends.
[[noreturn]] void run(int argc, char** argv);

}  // namespace halvo::shell
