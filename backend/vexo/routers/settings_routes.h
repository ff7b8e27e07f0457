// The settings router's constants and the parts of its work that are tested on their own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::routers {

inline constexpr std::array<std::string_view, 6> TOOL_CATEGORIES = {
    "terminal", "web_search", "voice", "website", "github", "vercel"};
inline constexpr std::array<std::string_view, 6> KNOWN_MODEL_IDS = {
    "gpt-4o", "gpt-5.2", "gpt-5-mini", "claude-opus-4-6", "claude-haiku-4-5", "claude-sonnet-4-6"};

// The comma list with each entry trimmed and kept only when it is an existing absolute path;
// joined with commas, no blanks. Blocking.
std::string kept_allowed_directories(std::string_view list);

struct MoveOutcome {
  std::int64_t copied = 0;
  std::optional<std::string> error;  // the operating system's message
};

// Copies each entry directly in `from` whose name is not taken in `to` (a folder with its
// tree, a file with its times), counting them; stops at the first failure. Nothing when
// `from` is not a folder or is `to` itself. Blocking.
MoveOutcome copy_workspace_entries(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

}  // namespace vexo::routers
