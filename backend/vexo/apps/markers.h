// The two markers of tool results that the interface and the messaging streamers read: the
// preview address ("🌐PREVIEW:{url}🌐") and the active project ("🔗PROJECT:{name}🔗"). Every
// tool writes them through these functions, each on a line of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo::apps {

// "\n🌐PREVIEW:{url}🌐"
std::string preview_marker(std::string_view url);
// "\n🔗PROJECT:{name}🔗"
std::string project_marker(std::string_view name);

// The address of the first preview marker of `text` (http:// or https://, up to white space
// or "🌐"), or nothing.
std::optional<std::string> read_preview_marker(std::string_view text);

}  // namespace vexo::apps
