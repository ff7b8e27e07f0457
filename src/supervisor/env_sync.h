// Keeping the user's .env in step with the shipped template .env.electron before each start
// of the packaged backend.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::shell {

inline constexpr std::string_view kEnvTemplate = ".env.electron";
inline constexpr std::string_view kUserEnv = ".env";
inline constexpr std::string_view kAutoAddedMarker = "# — Auto-added by app update —";
inline constexpr std::array<std::string_view, 10> kManagedEnvKeys = {
    "HALVO_CLIENT_ID",    "HALVO_OAUTH_URL",         "HALVO_BACKEND_URL",
    "ORBEK_TUNNEL_URL",   "HALVO_PHONE_PROXY_URL",   "HALVO_PHONE_DEV_MODE",
    "HALVO_SUPABASE_URL", "HALVO_SUPABASE_ANON_KEY", "GMAIL_CLIENT_ID",
    "SPOTIFY_CLIENT_ID",
};

using EnvMap = std::map<std::string, std::string>;

EnvMap parse_env_file(std::string_view text);
// The user file of a first launch: one sorted K=V line per template key, final line feed.
std::string first_launch_env_text(const EnvMap& template_map);
// The user file brought in step with the template (the input itself when nothing changes).
std::string merge_user_env(std::string_view user_text, const EnvMap& template_map);

// Replaces `file` with `text` through a temporary file and a rename; the result is 0600.
bool write_private_file_atomically(const std::filesystem::path& file, std::string_view text);

// The synchronisation for resource directory R and app data directory A; answers A/.env, or
// nothing when the backend should start without an env file. Logs to A/backend-startup.log.
std::optional<std::filesystem::path> sync_user_env(const std::filesystem::path& resource_dir,
                                                   const std::filesystem::path& app_data_dir);
// The user file as that synchronisation will leave it, read without writing anything; nothing
// when there is no template (the backend then starts without an env file) or it cannot be read.
std::optional<EnvMap> synced_user_env(const std::filesystem::path& resource_dir,
                                      const std::filesystem::path& app_data_dir);

}  // namespace halvo::shell
