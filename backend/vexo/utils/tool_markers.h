// Removal of the tool marker blocks that travel inside display text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::utils {

// `text` without its complete tool marker blocks: an optional line break, "🔧" (call) or "📋"
// (result), a blank, "**<name>**" (letters, digits, underscore), a line break, a fence of three
// backquotes optionally followed by "json", a line break, the body up to the first line break
// directly followed by three backquotes, those backquotes and an optional line break. A block
// still open at the end (no closing fence yet) stays. One pass, nothing else changed.
std::string strip_tool_blocks(std::string_view text);

// strip_tool_blocks, then trims white space; when `max_len` is not zero and the text is longer
// than `max_len` characters (code points), keeps the first `max_len` - 3 characters and
// appends "...".
// An empty result becomes "(no response)".
std::string clean_tool_markers(std::string_view text, std::size_t max_len = 0);

}  // namespace vexo::utils
