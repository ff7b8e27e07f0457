/*
 * Computes 2·M / T by finding the longest common run and then searching what lies on both sides of
 * it. The constructor indexes `b` once: each distinct character gets a small index, and its
 * positions form one slice of a shared array. ratio() feeds ranges from a stack to longest_match,
 * while may_reach compares only lengths and character counts. The scratch vectors outlive each
 * call, so longest_match must leave len_ and next_len_ all zero for the next one.
 */
#include "vexo/utils/fuzzy_ratio.h"

#include <algorithm>

#include "vexo/utils/utf8.h"

namespace vexo::utils {

namespace {

constexpr std::size_t kAutojunkMinLength = 200;

}  // namespace

// The extra slot makes j + 1 a valid index for the last j, and slot 0 stays 0 for runs that start
// at b[0].
RatioMatcher::RatioMatcher(std::u32string_view b) : b_(b), len_(b.size() + 1, 0), next_len_(b.size() + 1, 0) {
  ascii_key_.fill(-1);
  // b's distinct characters get indices in order of first occurrence.
  std::vector<int> key_at(b.size());
  int keys = 0;
  for (std::size_t j = 0; j < b.size(); ++j) {
    int k = key_of(b[j]);
    if (k < 0) {
      k = keys++;
      if (b[j] < 128) {
        ascii_key_[b[j]] = k;
      } else {
        const auto at = std::lower_bound(other_chars_.begin(), other_chars_.end(), b[j]);
        // Both vectors get their element at the same offset and so stay parallel. The index goes
        // in first, because inserting into other_chars_ may invalidate `at`.
        other_keys_.insert(other_keys_.begin() + (at - other_chars_.begin()), k);
        other_chars_.insert(at, b[j]);
      }
      count_.push_back(0);
    }
    key_at[j] = k;
    ++count_[static_cast<std::size_t>(k)];
  }
  // Popular characters of a long `b` are left out of the positions.
  const int ntest = static_cast<int>(b.size() / 100 + 1);
  const bool autojunk = b.size() >= kAutojunkMinLength;
  positions_start_.assign(static_cast<std::size_t>(keys) + 1, 0);
  for (int k = 0; k < keys; ++k) {
    const int n = count_[static_cast<std::size_t>(k)];
    // Running sums mark the slices: counts 2, 1, 3 give starts 0, 2, 3, 6. A popular character
    // adds 0, so its slice is empty.
    positions_start_[static_cast<std::size_t>(k) + 1] =
        positions_start_[static_cast<std::size_t>(k)] + (autojunk && n > ntest ? 0 : n);
  }
  positions_.resize(static_cast<std::size_t>(positions_start_.back()));
  // The next free slot of each slice. As j ascends, every slice ends up sorted, which the binary
  // search in longest_match relies on.
  std::vector<int> fill(positions_start_.begin(), positions_start_.end() - 1);
  for (std::size_t j = 0; j < b.size(); ++j) {
    const auto k = static_cast<std::size_t>(key_at[j]);
    if (autojunk && count_[k] > ntest) continue;
    positions_[static_cast<std::size_t>(fill[k]++)] = static_cast<int>(j);
  }
  available_.assign(static_cast<std::size_t>(keys), 0);
}

int RatioMatcher::key_of(char32_t c) const {
  if (c < 128) return ascii_key_[c];
  const auto at = std::lower_bound(other_chars_.begin(), other_chars_.end(), c);
  if (at == other_chars_.end() || *at != c) return -1;
  return other_keys_[static_cast<std::size_t>(at - other_chars_.begin())];
}

bool RatioMatcher::may_reach(std::u32string_view a, double cutoff) {
  const std::size_t total = a.size() + b_.size();
  if (total == 0) return true;
  const auto t = static_cast<double>(total);
  // M cannot exceed the shorter length: 4 characters against 16 give at most 2·4 / 20 = 0.4.
  if (2.0 * static_cast<double>(std::min(a.size(), b_.size())) / t < cutoff) return false;
  std::copy(count_.begin(), count_.end(), available_.begin());
  std::size_t common = 0;
  for (const char32_t c : a) {
    const int k = key_of(c);
    // Each hit uses up one occurrence: for "aab" against "ab" the second "a" finds none left, so 2
    // characters are common.
    if (k >= 0 && available_[static_cast<std::size_t>(k)]-- > 0) ++common;
  }
  return 2.0 * static_cast<double>(common) / t >= cutoff;
}

double RatioMatcher::ratio(std::u32string_view a) {
  const std::size_t total = a.size() + b_.size();
  if (total == 0) return 1.0;
  a_ = a;
  std::size_t matched = 0;
  // An explicit stack replaces recursion, so unlike texts cannot exhaust the call stack. The order
  // of the ranges does not affect the sum.
  todo_.assign(1, Range{0, static_cast<int>(a.size()), 0, static_cast<int>(b_.size())});
  while (!todo_.empty()) {
    const Range r = todo_.back();
    todo_.pop_back();
    const auto [i, j, k] = longest_match(r.alo, r.ahi, r.blo, r.bhi);
    if (k == 0) continue;
    matched += static_cast<std::size_t>(k);
    // A side where either text has nothing left cannot match and is not pushed.
    if (r.alo < i && r.blo < j) todo_.push_back({r.alo, i, r.blo, j});
    if (i + k < r.ahi && j + k < r.bhi) todo_.push_back({i + k, r.ahi, j + k, r.bhi});
  }
  return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

// The longest run a[i..i+k) == b[j..j+k) within the ranges, earliest in a, then in b.
// len_[j + 1] holds the length of the run ending at b[j] for the previous a position.
RatioMatcher::Match RatioMatcher::longest_match(int alo, int ahi, int blo, int bhi) {
  int besti = alo, bestj = blo, bestsize = 0;
  touched_.clear();
  for (int i = alo; i < ahi; ++i) {
    next_touched_.clear();
    const int key = key_of(a_[static_cast<std::size_t>(i)]);
    if (key >= 0) {
      const auto from = positions_.begin() + positions_start_[static_cast<std::size_t>(key)];
      const auto to = positions_.begin() + positions_start_[static_cast<std::size_t>(key) + 1];
      for (auto p = std::lower_bound(from, to, blo); p != to && *p < bhi; ++p) {
        const int j = *p;
        // len_[j] belongs to b[j - 1] and the previous character of `a`, so adding 1 extends that
        // diagonal run, or starts one when it is 0.
        const int k = len_[static_cast<std::size_t>(j)] + 1;
        next_len_[static_cast<std::size_t>(j) + 1] = k;
        next_touched_.push_back(j + 1);
        // Strictly greater: i and j both ascend, so among equally long runs the earliest stays.
        if (k > bestsize) {
          besti = i - k + 1;
          bestj = j - k + 1;
          bestsize = k;
        }
      }
    }
    // Clearing only the slots written keeps the cost tied to the matches, not to the length of
    // `b`. After the swap next_len_ is all zero again.
    for (const int t : touched_) len_[static_cast<std::size_t>(t)] = 0;
    std::swap(len_, next_len_);
    std::swap(touched_, next_touched_);
  }
  for (const int t : touched_) len_[static_cast<std::size_t>(t)] = 0;
  touched_.clear();
  // Popular characters are not indexed: extend the run over equal characters on both sides.
  while (besti > alo && bestj > blo &&
         a_[static_cast<std::size_t>(besti - 1)] == b_[static_cast<std::size_t>(bestj - 1)]) {
    --besti, --bestj, ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi &&
         a_[static_cast<std::size_t>(besti + bestsize)] ==
             b_[static_cast<std::size_t>(bestj + bestsize)]) {
    // This also runs when no indexed run was found: it then starts at alo and blo, so popular
    // characters can still match there.
    ++bestsize;
  }
  return {besti, bestj, bestsize};
}

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
  return RatioMatcher(b).ratio(a);
}

double similarity_ratio(std::string_view a, std::string_view b) {
  // The decoded temporaries live until the end of this statement, so the views of them stay valid
  // during the call.
  return similarity_ratio(utf8_decode(a), utf8_decode(b));
}

}  // namespace vexo::utils
