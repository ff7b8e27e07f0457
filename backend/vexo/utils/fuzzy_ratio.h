// The one similarity ratio of the backend (Ratcliff/Obershelp, "gestalt" matching), used by
// the loop detector and the fuzzy edit matcher.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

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

// The ratio of many texts `a` against one `b`, whose index is built once; its working memory
// is kept between calls. `b` must outlive the matcher. One thread at a time.
class RatioMatcher {
 public:
  explicit RatioMatcher(std::u32string_view b);

  // similarity_ratio(a, b).
  double ratio(std::u32string_view a);
  // False when the ratio is certainly below `cutoff`, from the lengths and from the characters
  // `a` and `b` share whatever their order (upper bounds of the ratio); cheaper than ratio().
  bool may_reach(std::u32string_view a, double cutoff);

 private:
  struct Match {
    int i, j, k;
  };
  struct Range {
    int alo, ahi, blo, bhi;
  };

  // The index of `c` among b's distinct characters, or -1.
  int key_of(char32_t c) const;
  Match longest_match(int alo, int ahi, int blo, int bhi);

  std::u32string_view a_, b_;
  std::array<int, 128> ascii_key_;
  std::vector<char32_t> other_chars_;  // b's distinct characters above ASCII, sorted
  std::vector<int> other_keys_;        // their indices
  std::vector<int> count_;             // occurrences in b, per index
  std::vector<int> positions_start_;   // per index, where its positions begin in positions_
  std::vector<int> positions_;         // b's positions of each character (none for popular ones)
  std::vector<int> available_;         // per index, scratch of may_reach
  std::vector<int> len_, next_len_, touched_, next_touched_;
  std::vector<Range> todo_;
};

}  // namespace vexo::utils
