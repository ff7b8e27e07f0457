// The text edits of the single-row memory categories, shared by the agent context and the
// memory tools: content added under a "## " section, the first occurrence of a text replaced
// or removed.
#pragma once

#include <optional>
#include <string>

namespace vexo {

// `content` at the end of the "## <section>" section of `text` (before the next heading or
// "---" line), the section added (before a final "---" block) when missing.
std::string memory_with_section_content(const std::string& text, const std::string& section,
                                        const std::string& content);
// The first occurrence of `old_text` replaced; nothing when it is empty or absent.
std::optional<std::string> memory_with_replaced(std::string text, const std::string& old_text,
                                                const std::string& new_text);
// The first occurrence of `removed` taken out and runs of blank lines collapsed; nothing when
// it is empty or absent.
std::optional<std::string> memory_with_removed(std::string text, const std::string& removed);

}  // namespace vexo
