// Where the meeting recordings live: the desktop program writes them there and the backend
// uploads them from there only, so both ask this one rule.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halvo_origins.h"

namespace halvo {

inline constexpr std::string_view kRecordingsFolder = "recordings";

// A variable of the process environment, nothing when it is not set.
inline std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// <XDG_DATA_HOME, or $HOME/.local/share>/com.halvo.phone/recordings (an empty variable counts
// as unset); nothing when neither variable is given.
inline std::optional<std::filesystem::path> recordings_dir(const EnvLookup& env = process_env) {
  std::filesystem::path base;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / kAppIdentifier / kRecordingsFolder;
}

}  // namespace halvo
