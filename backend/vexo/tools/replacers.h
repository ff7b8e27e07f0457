// The tolerant text replacement behind the edit tools: eight ways of finding the text the model
// quoted (exact, trimmed lines, anchored blocks, collapsed blanks, free indentation, escaped
// line breaks, context, similar windows), tried from strict to loose. Works on text in memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexo::tools {

// A refusal of find_and_replace; what() is the text shown to the model.
class MatchRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Replaced {
  std::string content;
  std::string strategy;  // "exact", "line_trimmed", …, "sliding_window_fuzzy"
};

// The similarity scans (the similar-window strategy and the closest-match report) look at no
// more than this many windows; past it the text counts as not found.
inline constexpr std::size_t kMaxFuzzyWindows = 20'000;

// Replaces the first usable match of `old_text` in `content` by `new_text` (every occurrence of
// it with `replace_all`). Throws MatchRefused when the texts are identical, the match is not
// unique, or nothing matches (naming the closest region when one is over 40% similar).
Replaced find_and_replace(std::string_view content, std::string_view old_text,
                          std::string_view new_text, bool replace_all = false);

// Edit distance with unit costs, over code points.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b);

}  // namespace vexo::tools
