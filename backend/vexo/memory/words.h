// Words of a text as the memory's duplicate test and the contact search compare them: letter
// case folded code point by code point, words as maximal runs of letters, digits, other
// numbers and "_".
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace vexo::memory {

// `s` lower-cased by each code point's simple lower-case mapping (undecodable bytes become
// U+FFFD).
std::string fold_case(std::string_view s);
// The distinct words of `s`, lower-cased.
std::set<std::string> word_set(std::string_view s);
// |A ∩ B| / |A ∪ B| of the two texts' word sets; 0 when either has no word.
double jaccard_similarity(std::string_view a, std::string_view b);

}  // namespace vexo::memory
