// Settings of the automation that only the environment or the env file set (never the user's
// app settings): their value, else the default.
#pragma once

#include <string>
#include <string_view>

namespace vexo::automation {

// The process environment's value when not empty, else the env file's, else `fallback`.
std::string env_setting(std::string_view key, std::string_view fallback);
// The process environment's value only.
std::string environment_only(std::string_view key, std::string_view fallback);

}  // namespace vexo::automation
