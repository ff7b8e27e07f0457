/*
 * Finds a quoted text in a content that may differ from it in blanks, indentation, escapes or
 * wording, and puts new text in its place. find_and_replace splits the content into lines once and
 * runs the strategies in table order. Each returns candidates, which are meant to be pieces of the
 * content as it really stands, and the first non-empty one found there decides the outcome. The
 * last entry is a similarity scan whose result also feeds the refusal message when nothing was
 * accepted. All failures leave as MatchRefused, and the input is never modified.
 */
#include "vexo/tools/replacers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vexo/utils/fuzzy_ratio.h"
#include "vexo/utils/utf8.h"
#include "text/text.h"

namespace vexo::tools {

namespace {

using Lines = std::vector<std::string>;

// A lone anchored block passes at 0.6 or more. When several blocks compete, the best one needs
// 0.7, as the anchors alone no longer tell them apart.
constexpr double kAnchorSingle = 0.6;
constexpr double kAnchorSeveral = 0.7;
constexpr double kContextAgreement = 0.5;
constexpr double kWindowSimilarity = 0.9;
// Floor of the similarity scan: windows at or below it are neither replaced nor reported.
constexpr double kClosestSimilarity = 0.4;

// Independent of the locale, and bytes of multi-byte UTF-8 characters never match. The set must
// stay equal to kSpaces, since dedented finds blank lines with trimmed but counts indentation with
// this function.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

// The characters of is_space.
constexpr std::string_view kSpaces = " \t\n\r\v\f\x1c\x1d\x1e\x1f";
std::string_view trimmed(std::string_view s) { return halvo::text::trim(s, kSpaces); }

std::string join(const Lines& lines, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    if (k) out += '\n';
    out += lines[from + k];
  }
  return out;
}

// The search lines without one final empty line (left by a trailing line feed).
Lines search_lines(std::string_view old_text) {
  Lines s = utils::split_lines(old_text);
  if (!s.empty() && s.back().empty()) s.pop_back();
  return s;
}

// The search lines of a block strategy (three at least) and its trimmed first and last lines.
struct Anchored {
  // `first` and `last` are views into the strings of `search`. Moving the struct keeps them valid
  // because the vector hands over its elements, whereas a copy would still point into the
  // original.
  Lines search;
  std::string_view first, last;
  // Two anchors and at least one line between them to compare.
  bool usable() const { return search.size() >= 3; }
};

// The views are set only once `search` sits in its final struct. For fewer than three lines they
// stay empty, so callers check usable() first.
Anchored anchored(std::string_view old_text) {
  Anchored a{search_lines(old_text), {}, {}};
  if (a.usable()) {
    a.first = trimmed(a.search.front());
    a.last = trimmed(a.search.back());
  }
  return a;
}

// Every window of `n` content lines accepted by `keep`, in content order.
std::vector<std::string> windows_where(const Lines& content, std::size_t n,
                                       const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> out;
  if (n == 0 || content.size() < n) return out;
  // Written as i + n so that nothing is subtracted from an unsigned size.
  for (std::size_t i = 0; i + n <= content.size(); ++i) {
    std::string w = join(content, i, n);
    if (keep(w)) out.push_back(std::move(w));
  }
  return out;
}

// ---- the strategies ----

std::vector<std::string> exact(std::string_view content, const Lines&, std::string_view old) {
  // An empty `old` is found at position 0 and gives an empty candidate, which find_and_replace
  // skips.
  if (content.find(old) == std::string_view::npos) return {};
  return {std::string(old)};
}

// Compares line by line without outer blanks, but returns the content's own lines. The indentation
// of the first line is thus part of what gets replaced, and the new text has to bring its own.
std::vector<std::string> line_trimmed(std::string_view, const Lines& content,
                                      std::string_view old) {
  const Lines search = search_lines(old);
  std::vector<std::string> out;
  if (search.empty() || content.size() < search.size()) return out;
  for (std::size_t i = 0; i + search.size() <= content.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < search.size() && same; ++k) {
      same = trimmed(content[i + k]) == trimmed(search[k]);
    }
    if (same) out.push_back(join(content, i, search.size()));
  }
  return out;
}

// Looks for blocks whose first and last lines equal those of the search when trimmed, then scores
// the lines between by edit distance. The block may be longer or shorter than the search.
std::vector<std::string> block_anchor(std::string_view, const Lines& content,
                                      std::string_view old) {
  const Anchored anchor = anchored(old);
  if (!anchor.usable()) return {};
  const Lines& search = anchor.search;
  const std::string_view first = anchor.first, last = anchor.last;
  struct Block {
    std::size_t i, j;
    double score;
  };
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (trimmed(content[i]) != first) continue;
    // Starting at i + 2 leaves at least one middle line. The break below ends each block at the
    // nearest closing line, so one opening line gives at most one block.
    for (std::size_t j = i + 2; j < content.size(); ++j) {
      if (trimmed(content[j]) != last) continue;
      // Middle lines are paired from the top, as many as the shorter side has: a search of 5 lines
      // against a block of 4 compares min(3, 2) = 2 pairs. Both sides have at least one, so c is
      // never 0.
      const std::size_t c = std::min(search.size() - 2, j - i + 1 - 2);
      double score = 0;
      for (std::size_t m = 1; m <= c; ++m) {
        const auto a = utils::utf8_decode(trimmed(content[i + m]));
        const auto b = utils::utf8_decode(trimmed(search[m]));
        const std::size_t longer = std::max(a.size(), b.size());
        // Two blank lines would divide by zero. The pair adds nothing to the score but is still
        // counted in c.
        if (longer == 0) continue;
        // Averages the likeness of the pairs, from 0 to 1. For "value = compute(1)" against "value
        // = compute(2)" one edit in 18 characters gives 1 - 1/18, about 0.94.
        score += (1.0 - static_cast<double>(levenshtein(a, b)) / static_cast<double>(longer)) /
                 static_cast<double>(c);
      }
      blocks.push_back({i, j, score});
      break;
    }
  }
  if (blocks.empty()) return {};
  if (blocks.size() == 1) {
    if (blocks[0].score < kAnchorSingle) return {};
    return {join(content, blocks[0].i, blocks[0].j - blocks[0].i + 1)};
  }
  const Block* best = &blocks[0];
  for (const auto& b : blocks) {
    // The strict comparison keeps the earliest block among equal scores.
    if (b.score > best->score) best = &b;
  }
  if (best->score < kAnchorSeveral) return {};
  return {join(content, best->i, best->j - best->i + 1)};
}

// Collapses each run of white space to one blank and drops it at both ends. Line feeds count as
// white space, so a window of several lines becomes a single line that can be compared with
// another wrapping of the same words.
std::string normalised(std::string_view s) {
  std::string out;
  bool blank = false;
  for (const char c : trimmed(s)) {
    if (is_space(c)) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The words are views into `s`, which must outlive them.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The first stretch of `line` made of `words` separated by runs of white space.
std::optional<std::string> find_words(std::string_view line, const std::vector<std::string_view>& words) {
  if (words.empty()) return std::nullopt;
  // A start may lie inside a word, and the last word may end inside one: "a b" is found in "xa
  // bc". This mirrors the substring test on the normalised line that precedes the call.
  for (std::size_t start = 0; start < line.size(); ++start) {
    std::size_t p = start;
    bool ok = true;
    for (std::size_t w = 0; w < words.size() && ok; ++w) {
      if (w) {
        const std::size_t blanks = p;
        while (p < line.size() && is_space(line[p])) ++p;
        // Words must be separated by at least one blank. "a b" does not match "ab".
        if (p == blanks) ok = false;
      }
      // p never passes the end of the line, so substr cannot throw. Near the end it returns a
      // shorter piece, which compares unequal.
      if (ok && line.substr(p, words[w].size()) == words[w]) {
        p += words[w].size();
      } else {
        ok = false;
      }
    }
    if (ok) return std::string(line.substr(start, p - start));
  }
  return std::nullopt;
}

// A line equal after collapsing is returned whole, indentation included. If the target is only
// part of a line, find_words recovers the stretch with its original blanks, so a comment behind it
// survives the replacement.
std::vector<std::string> whitespace_normalized(std::string_view, const Lines& content,
                                               std::string_view old) {
  const std::string target = normalised(old);
  std::vector<std::string> out;
  if (target.empty()) return out;
  const auto words = words_of(old);
  for (const auto& line : content) {
    const std::string n = normalised(line);
    if (n == target) {
      out.push_back(line);
    } else if (n.find(target) != std::string::npos) {
      if (auto m = find_words(line, words)) out.push_back(std::move(*m));
    }
  }
  const std::size_t lines = utils::split_lines(old).size();
  // A search of one line was fully covered by the loop above.
  if (lines > 1) {
    auto more = windows_where(content, lines,
                              [&](const std::string& w) { return normalised(w) == target; });
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Removes the indentation common to all lines that are not blank, counted in characters, so a tab
// counts as one. Indents of 4 and 6 become 0 and 2.
std::string dedented(std::string_view text) {
  Lines lines = utils::split_lines(text);
  std::optional<std::size_t> indent;
  for (const auto& l : lines) {
    // Blank lines neither lower the common indentation nor lose characters below; otherwise an
    // empty line inside a block would force the indent to 0.
    if (trimmed(l).empty()) continue;
    std::size_t n = 0;
    while (n < l.size() && is_space(l[n])) ++n;
    indent = std::min(indent.value_or(n), n);
  }
  if (!indent) return std::string(text);
  for (auto& l : lines) {
    if (!trimmed(l).empty()) l.erase(0, *indent);
  }
  return join(lines, 0, lines.size());
}

// The relative indentation has to agree, only the common part is free. The window height comes
// from split_lines, so a final empty line of `old` takes part in the comparison.
std::vector<std::string> indentation_flexible(std::string_view, const Lines& content,
                                              std::string_view old) {
  const std::string target = dedented(old);
  return windows_where(content, utils::split_lines(old).size(),
                       [&](const std::string& w) { return dedented(w) == target; });
}

std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      // Zero means no known escape. The backslash is then copied as an ordinary character, so "\d"
      // and a backslash at the very end stay as they are.
      char r = 0;
      switch (n) {
        case 'n': r = '\n'; break;
        case 't': r = '\t'; break;
        case 'r': r = '\r'; break;
        case '\'': case '"': case '`': case '\\': case '$': r = n; break;
        case '\n': r = '\n'; break;
        default: break;
      }
      if (r) {
        out += r;
        // Skips the second character of the pair, so an escaped backslash followed by n yields a
        // backslash and an n, not a line feed.
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> escape_normalized(std::string_view content, const Lines& lines,
                                           std::string_view old) {
  const std::string target = unescaped(old);
  std::vector<std::string> out;
  // Without any escape to resolve, this strategy would only repeat the exact search.
  if (target == old) return out;
  if (content.find(target) != std::string_view::npos) out.push_back(target);
  // Covers content that holds escapes itself: whole windows are unescaped for the comparison but
  // returned in their original spelling.
  auto more = windows_where(lines, utils::split_lines(target).size(),
                            [&](const std::string& w) { return unescaped(w) == target; });
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Unlike block_anchor, demands a block of exactly the search's height, but accepts it when half of
// the middle lines are equal, however different the others are. The first such block wins.
std::vector<std::string> context_aware(std::string_view, const Lines& content,
                                       std::string_view old) {
  const Anchored anchor = anchored(old);
  if (!anchor.usable()) return {};
  const Lines& search = anchor.search;
  const std::string_view first = anchor.first, last = anchor.last;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (trimmed(content[i]) != first) continue;
    std::size_t j = i + 2;
    while (j < content.size() && trimmed(content[j]) != last) ++j;
    // Only the nearest closing line is considered. If it makes the block too long or too short,
    // the search goes on from the next opening line.
    if (j >= content.size() || j - i + 1 != search.size()) continue;
    std::size_t counted = 0, agreed = 0;
    for (std::size_t k = 1; k + 1 < search.size(); ++k) {
      const auto a = trimmed(content[i + k]);
      const auto b = trimmed(search[k]);
      if (a.empty() && b.empty()) continue;
      ++counted;
      if (a == b) ++agreed;
    }
    // With middle lines aaa, bbb, ccc, ddd against aaa, bbb, zzz9, yyy8, 2 of 4 agree and 0.5 is
    // just enough. When all middle pairs are blank, the anchors alone decide.
    if (counted == 0 ||
        static_cast<double>(agreed) / static_cast<double>(counted) >= kContextAgreement) {
      return {join(content, i, search.size())};
    }
  }
  return {};
}

// ---- the similarity scan, shared by the last strategy and the closest-match report ----

struct Closest {
  // Negative while no window was accepted, which is below every threshold it is compared with.
  double ratio = -1;
  std::size_t line = 0;  // first line of the window, from 0
  std::string text;
};

// Character counts of a text, for the upper bound of the ratio.
class CharCounts {
 public:
  explicit CharCounts(std::u32string_view s) {
    for (const char32_t c : s) ++at(c);
  }
  // Characters of `s` matched by a character of this text, counted with multiplicity.
  std::size_t common(std::u32string_view s) const {
    // Works on copies because each match uses up one count. "aab" against "aaa" gives 2, since the
    // third a finds none left.
    std::array<int, 128> ascii = ascii_;
    std::unordered_map<char32_t, int> other = other_;
    std::size_t n = 0;
    for (const char32_t c : s) {
      int& left = c < 128 ? ascii[c] : other[c];
      if (left > 0) {
        --left;
        ++n;
      }
    }
    return n;
  }

 private:
  int& at(char32_t c) { return c < 128 ? ascii_[c] : other_[c]; }
  std::array<int, 128> ascii_{};
  std::unordered_map<char32_t, int> other_;
};

// The window of as many lines as `old` most similar to it (the earliest among equals), when
// over `floor` similar. The content's only window when it has fewer lines.
Closest closest_window(const Lines& content, std::string_view old, double floor) {
  Closest best;
  const std::size_t n = utils::split_lines(old).size();
  const std::size_t count = content.size() < n ? 1 : content.size() - n + 1;
  // Gives up before any decoding, with the ratio still at -1.
  if (count > kMaxFuzzyWindows) return best;
  const std::u32string a = utils::utf8_decode(old);
  const CharCounts a_counts(a);
  // Each line is decoded once, although it belongs to up to n overlapping windows.
  std::vector<std::u32string> decoded(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) decoded[i] = utils::utf8_decode(content[i]);
  const std::size_t width = std::min(n, content.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::u32string b;
    for (std::size_t k = 0; k < width; ++k) {
      if (k) b += U'\n';
      b += decoded[i + k];
    }
    const double total = static_cast<double>(a.size() + b.size());
    // The bar rises with the best ratio so far, so later windows are discarded more cheaply. By
    // length alone, 10 against 50 characters can reach at most 20/60, about 0.33, and is skipped
    // at a floor of 0.4.
    const double bar = std::max(best.ratio, floor);
    // Upper bounds first: the ratio never exceeds them, and they cost far less.
    if (total > 0 && 2.0 * static_cast<double>(std::min(a.size(), b.size())) / total <= bar) {
      continue;
    }
    // Tighter bound, ignoring order: "abcdefghij" and "abcdefXYZW" share 6 characters, hence at
    // most 12/20 = 0.6. A total of zero skips both divisions.
    if (total > 0 && 2.0 * static_cast<double>(a_counts.common(b)) / total <= bar) continue;
    const double r = utils::similarity_ratio(std::u32string_view(a), std::u32string_view(b));
    if (r > bar) {
      best.ratio = r;
      best.line = i;
      best.text = utils::utf8_encode(b);
    }
  }
  return best;
}

// Counts occurrences that do not overlap and stops at two, as the caller only asks whether there
// is more than one.
std::size_t occurrences(std::string_view content, std::string_view what) {
  if (what.empty()) return 2;  // an empty text "occurs" everywhere
  std::size_t n = 0;
  for (std::size_t p = content.find(what); p != std::string_view::npos;
       p = content.find(what, p + what.size())) {
    ++n;
    if (n > 1) break;
  }
  return n;
}

// `what` must not be empty, or the search would never advance; find_and_replace drops empty
// candidates beforehand. The search runs over `content` only, so inserted text that contains
// `what` is not replaced again.
std::string replaced_all(std::string_view content, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t p = content.find(what); p != std::string_view::npos;
       p = content.find(what, from)) {
    out.append(content.substr(from, p - from));
    out.append(with);
    from = p + what.size();
  }
  out.append(content.substr(from));
  return out;
}

using Strategy = std::vector<std::string> (*)(std::string_view, const Lines&, std::string_view);

struct NamedStrategy {
  const char* name;
  Strategy run;
};

// The order matters: the first usable candidate ends the search, so a loose strategy moved up
// would take matches from a stricter one. A null function marks the scan, which find_and_replace
// calls itself.
constexpr NamedStrategy kStrategies[] = {
    {"exact", exact},
    {"line_trimmed", line_trimmed},
    {"block_anchor", block_anchor},
    {"whitespace_normalized", whitespace_normalized},
    {"indentation_flexible", indentation_flexible},
    {"escape_normalized", escape_normalized},
    {"context_aware", context_aware},
    {"sliding_window_fuzzy", nullptr},  // the similarity scan below
};

}  // namespace

std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  // The distance is symmetric, so the shorter text can set the row length and only two short rows
  // are kept.
  if (a.size() < b.size()) std::swap(a, b);
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Either keeps or substitutes the last character. The minimum below also weighs a deletion
      // and an insertion.
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row is now in `prev`, which is why the result is read from there.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

Replaced find_and_replace(std::string_view content, std::string_view old_text,
                          std::string_view new_text, bool replace_all) {
  if (old_text == new_text) {
    throw MatchRefused("old_text and new_text are identical \xE2\x80\x94 nothing to change.");
  }
  const Lines lines = utils::split_lines(content);
  // Kept outside the loop so that the refusal at the end can name the closest region without a
  // second scan.
  std::optional<Closest> scan;
  for (const auto& s : kStrategies) {
    std::vector<std::string> candidates;
    if (s.run) {
      candidates = s.run(content, lines, old_text);
    } else {
      // One scan serves two purposes: above 0.9 the window is replaced, between 0.4 and 0.9 it is
      // only reported.
      scan = closest_window(lines, old_text, kClosestSimilarity);
      if (scan->ratio > kWindowSimilarity) candidates.push_back(scan->text);
    }
    for (const auto& c : candidates) {
      // An empty candidate (blank lines matched by trimming) stands for no text at all.
      const std::size_t p = c.empty() ? std::string_view::npos : content.find(c);
      if (p == std::string_view::npos) continue;
      if (replace_all) return {replaced_all(content, c, new_text), s.name};
      // An ambiguous match refuses at once; looser strategies are not tried, as they could pick
      // one of the places silently.
      if (occurrences(content, c) > 1) {
        throw MatchRefused(std::string("Found multiple occurrences of the matched text (strategy: ") +
                           s.name +
                           "). Provide more surrounding context to make the match unique, or use "
                           "replace_all.");
      }
      std::string out(content.substr(0, p));
      out.append(new_text);
      out.append(content.substr(p + c.size()));
      return {std::move(out), s.name};
    }
  }
  if (scan && scan->ratio > kClosestSimilarity) {
    const long percent = std::lround(scan->ratio * 100);
    throw MatchRefused("old_text not found. Closest match (line " + std::to_string(scan->line + 1) +
                       ", " + std::to_string(percent) + "% similar):\n```\n" + scan->text +
                       "\n```");
  }
  throw MatchRefused("old_text not found in file. No close match found.");
}

}  // namespace vexo::tools
