// The desktop program's frame: start-up, the setup sequence and the exit steps.
#pragma once

#include <array>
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
// Development and test builds only: the development server's origin ("http://localhost:5173")
// to load the pages from, and loop-back origins (separated by blanks) the pages may reach.
inline constexpr std::string_view kDevServerEnv = "HALVO_PHONE_DEV_SERVER";
inline constexpr std::string_view kExtraConnectEnv = "HALVO_PHONE_EXTRA_PAGE_ORIGINS";

// Builds the generated application context; nothing when that fails.
std::optional<fw::Context> inner();

// The port the program serves its backend on.
uint16_t configured_port(const fw::EnvLookup& env = fw::process_env);

// The pages' content-security policy: the built one with the backend's sources on `port`;
// development and test builds also take the development server and extra loop-back origins
// from the environment.
std::string page_policy(const std::string& built, uint16_t port,
                        const fw::EnvLookup& env = fw::process_env,
                        std::string_view cloud_origins = {});
// The policy without the development server's sources (the shipped program's pages load
// nothing from it); a directive left empty is dropped.
std::string without_dev_server(std::string_view policy);
// The two page origins of a cloud address ("https://host[:port]" and "wss://host[:port]", or
// "http://…" and "ws://…"); nothing for anything else than a plain http(s) address.
std::optional<std::array<std::string, 2>> page_origins_of(std::string_view url);
// The page origins of the cloud the backend is configured for (the database, storage and
// realtime address, and the gateway and dictation one, with their socket origins; the release
// feeds' host without one), separated by blanks: each setting from
// the environment, else from the env file the backend will read (on the packaged road, the
// user's file as the template synchronisation will leave it).
std::string cloud_page_origins(const std::optional<std::filesystem::path>& resource_dir,
                               const std::optional<std::filesystem::path>& app_data_dir,
                               const fw::EnvLookup& env = fw::process_env);
// "http://" or "ws://", then 127.0.0.1 or localhost, then a port.
bool is_loopback_origin(std::string_view origin);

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
