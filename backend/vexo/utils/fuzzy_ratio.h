// The one similarity ratio of the backend (Ratcliff/Obershelp, "gestalt" matching), used by
// the loop detector and the fuzzy edit matcher.
#pragma once

#include <string_view>

namespace vexo::utils {

// 2·M / T over characters: T is the sum of both lengths, M the characters in the matching
// blocks (the longest common run, earliest in `a` then in `b` among equally long ones, then
// recursively the parts before and after it). Two empty texts have the ratio 1.
// When `b` has 200 characters or more, a character occurring in it more than
// len(b) / 100 + 1 times is "popular": longest runs are sought among runs free of popular
// characters, and the run found is then extended on both sides over further equal characters.
// This is the ratio of Python's difflib.SequenceMatcher(None, a, b) with its autojunk rule.
double similarity_ratio(std::u32string_view a, std::u32string_view b);
// The same over the code points of two UTF-8 texts.
double similarity_ratio(std::string_view a, std::string_view b);

}  // namespace vexo::utils
