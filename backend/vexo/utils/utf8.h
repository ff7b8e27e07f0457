// Character-level views of UTF-8 text: counts, cuts and conversions by code point, so that a
// cut never splits a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::utils {

// Code points of `s` (a byte that is not a continuation byte starts one).
std::size_t utf8_length(std::string_view s);
// The first `n` code points of `s` (all of it when shorter).
std::string_view utf8_prefix(std::string_view s, std::size_t n);
// The last `n` code points of `s` (all of it when shorter).
std::string_view utf8_suffix(std::string_view s, std::size_t n);
// Decodes `s`; every byte that does not start a valid sequence becomes U+FFFD.
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
// The pieces of `s` between line feeds (one more than the line feeds it holds).
std::vector<std::string> split_lines(std::string_view s);

}  // namespace vexo::utils
