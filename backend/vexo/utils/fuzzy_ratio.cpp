#include "vexo/utils/fuzzy_ratio.h"

#include <unordered_map>
#include <vector>

#include "vexo/utils/utf8.h"

namespace vexo::utils {

namespace {

constexpr std::size_t kAutojunkMinLength = 200;

class Matcher {
 public:
  Matcher(std::u32string_view a, std::u32string_view b)
      : a_(a), b_(b), len_(b.size() + 1, 0), next_len_(b.size() + 1, 0) {
    for (std::size_t j = 0; j < b.size(); ++j) b2j_[b[j]].push_back(static_cast<int>(j));
    if (b.size() >= kAutojunkMinLength) {
      const std::size_t ntest = b.size() / 100 + 1;
      for (auto it = b2j_.begin(); it != b2j_.end();) {
        if (it->second.size() > ntest) {
          it = b2j_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::size_t matching_characters() {
    std::size_t total = 0;
    struct Range {
      int alo, ahi, blo, bhi;
    };
    std::vector<Range> todo{{0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size())}};
    while (!todo.empty()) {
      const Range r = todo.back();
      todo.pop_back();
      const auto [i, j, k] = longest_match(r.alo, r.ahi, r.blo, r.bhi);
      if (k == 0) continue;
      total += static_cast<std::size_t>(k);
      if (r.alo < i && r.blo < j) todo.push_back({r.alo, i, r.blo, j});
      if (i + k < r.ahi && j + k < r.bhi) todo.push_back({i + k, r.ahi, j + k, r.bhi});
    }
    return total;
  }

 private:
  struct Match {
    int i, j, k;
  };

  // The longest run a[i..i+k) == b[j..j+k) within the ranges, earliest in a, then in b.
  // len_[j + 1] holds the length of the run ending at b[j] for the previous a position.
  Match longest_match(int alo, int ahi, int blo, int bhi) {
    int besti = alo, bestj = blo, bestsize = 0;
    std::vector<int> touched, next_touched;
    for (int i = alo; i < ahi; ++i) {
      next_touched.clear();
      auto found = b2j_.find(a_[static_cast<std::size_t>(i)]);
      if (found != b2j_.end()) {
        for (const int j : found->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
          const int k = len_[static_cast<std::size_t>(j)] + 1;
          next_len_[static_cast<std::size_t>(j) + 1] = k;
          next_touched.push_back(j + 1);
          if (k > bestsize) {
            besti = i - k + 1;
            bestj = j - k + 1;
            bestsize = k;
          }
        }
      }
      for (const int t : touched) len_[static_cast<std::size_t>(t)] = 0;
      std::swap(len_, next_len_);
      std::swap(touched, next_touched);
    }
    for (const int t : touched) len_[static_cast<std::size_t>(t)] = 0;
    // Popular characters are not indexed: extend the run over equal characters on both sides.
    while (besti > alo && bestj > blo &&
           a_[static_cast<std::size_t>(besti - 1)] == b_[static_cast<std::size_t>(bestj - 1)]) {
      --besti, --bestj, ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi &&
           a_[static_cast<std::size_t>(besti + bestsize)] ==
               b_[static_cast<std::size_t>(bestj + bestsize)]) {
      ++bestsize;
    }
    return {besti, bestj, bestsize};
  }

  std::u32string_view a_, b_;
  std::unordered_map<char32_t, std::vector<int>> b2j_;
  std::vector<int> len_, next_len_;
};

}  // namespace

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
  const std::size_t total = a.size() + b.size();
  if (total == 0) return 1.0;
  Matcher m(a, b);
  return 2.0 * static_cast<double>(m.matching_characters()) / static_cast<double>(total);
}

double similarity_ratio(std::string_view a, std::string_view b) {
  return similarity_ratio(utf8_decode(a), utf8_decode(b));
}

}  // namespace vexo::utils
