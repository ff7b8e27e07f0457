/*
 * Splits text into lower-cased words and measures how many words two texts share. Text is decoded
 * to code points, which ICU classifies and lowers, and each finished word is encoded back to
 * UTF-8.
 */
#include "vexo/memory/words.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>

#include "vexo/utils/utf8.h"

namespace vexo::memory {

namespace {

// Combining marks are neither letters nor numbers, so a letter followed by a separate accent ends
// its word there.
bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return c == U'_' || u_isalpha(cp) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

}  // namespace

std::string fold_case(std::string_view s) {
  // ASCII text (the usual name or word) is folded byte by byte.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::u32string cps = utils::utf8_decode(s);
  // Maps one code point to exactly one, so the number of code points stays the same.
  for (auto& c : cps) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return utils::utf8_encode(cps);
}

std::set<std::string> word_set(std::string_view s) {
  std::u32string cps = utils::utf8_decode(s);
  std::set<std::string> out;
  std::u32string word;
  // Runs one step past the end so that a word reaching the end of the text is stored too.
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    if (i < cps.size() && is_word_char(cps[i])) {
      word.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(cps[i]))));
    } else if (!word.empty()) {
      out.insert(utils::utf8_encode(word));
      word.clear();
    }
  }
  return out;
}

// Texts with the words {a, b, c} and {b, c, d} share 2 of 4 distinct words and score 0.5.
double jaccard_similarity(std::string_view a, std::string_view b) {
  const auto wa = word_set(a);
  const auto wb = word_set(b);
  if (wa.empty() || wb.empty()) return 0.0;
  std::size_t common = 0;
  for (const auto& w : wa) common += wb.count(w);
  return static_cast<double>(common) / static_cast<double>(wa.size() + wb.size() - common);
}

}  // namespace vexo::memory
