// The one expansion of a leading "~" that the settings and the filesystem sandbox share.
#pragma once

#include <filesystem>
#include <string_view>

namespace vexo::config {

// The user's home folder: HOME, or "/" when it is unset or empty.
std::filesystem::path home_folder();

// `path` with a leading "~" (alone or followed by '/') replaced by the home folder; any other
// text as it is ("~user" is not expanded). Nothing else is resolved.
std::filesystem::path expand_home(std::string_view path);

}  // namespace vexo::config
