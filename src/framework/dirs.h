// The framework's directories: the per-user app data directory derived from the identifier,
// and the resource directory beside the executable.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace halvo::fw {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env(std::string_view name);

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier>; an error when neither can be had.
Result<std::filesystem::path> app_data_dir_for(std::string_view identifier,
                                               const EnvLookup& env = process_env);

// The folder that holds the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace halvo::fw
