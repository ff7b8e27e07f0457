// Removal of the tool marker blocks that travel inside display text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::utils {

// Removes every tool marker block from `text`: an optional line break, "🔧" (call) or "📋"
// (result), a blank, "**<name>**" (letters, digits, underscore), a line break, a fence of three
// backquotes optionally followed by "json", a line break, the body up to the first line break
// directly followed by three backquotes, those backquotes and an optional line break.
// Then trims white space; when `max_len` is not zero and the text is longer than `max_len`
// characters (code points), keeps the first `max_len` - 3 characters and appends "...".
// An empty result becomes "(no response)".
std::string clean_tool_markers(std::string_view text, std::size_t max_len = 0);

}  // namespace vexo::utils
