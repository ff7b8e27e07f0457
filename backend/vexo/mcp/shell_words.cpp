/*
 * Scans the line once, building the current word and handing it over at a blank or at the end; a
 * quote left open or a lone final backslash throws.
 */
#include "vexo/mcp/shell_words.h"

namespace vexo::mcp {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word: a '' b gives three words, the middle one empty.
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before reuse.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 >= line.size()) throw SplitError("No escaped character");
      ++i;
      if (line[i] != '\n') word += line[i];  // an escaped line end joins the lines
      continue;
    }
    if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) throw SplitError("No closing quotation");
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) throw SplitError("No closing quotation");
        const char d = line[i];
        if (d == '"') break;
        // Before other characters the backslash stays: "a\qb" gives a\qb.
        if (d == '\\' && i + 1 < line.size() &&
            std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) {
          ++i;
          if (line[i] != '\n') word += line[i];
          continue;
        }
        word += d;
      }
      continue;
    }
    word += c;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace vexo::mcp
