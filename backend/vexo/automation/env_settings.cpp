/*
 * Looks a setting up in the child environment, then for env_setting in the env file, and falls
 * back to the caller's default, with an empty value counting as unset.
 */
#include "vexo/automation/env_settings.h"

#include <exception>

#include "vexo/config/child_env.h"
#include "vexo/config/env_file.h"
#include "vexo/config/settings.h"

namespace vexo::automation {

std::string environment_only(std::string_view key, std::string_view fallback) {
  if (auto v = config::child_environment().get(key); v && !v->empty()) return *v;
  return std::string(fallback);
}

std::string env_setting(std::string_view key, std::string_view fallback) {
  if (auto v = config::child_environment().get(key); v && !v->empty()) return *v;
  try {
    if (auto entries = config::read_env_file(config::settings().env_file_path())) {
      std::string found;
      for (const auto& e : *entries) {
        if (e.key == key) found = e.value;  // the last one wins
      }
      // An empty last entry hides earlier ones: KEY=a followed by KEY= gives the fallback.
      if (!found.empty()) return found;
    }
  } catch (const std::exception&) {
    // an unreadable env file leaves the default
  }
  return std::string(fallback);
}

}  // namespace vexo::automation
