/*
 * Cuts complete tool marker blocks out of display text, then trims and shortens what is left.
 * strip_tool_blocks walks the bytes and asks match_block wherever a block could begin; match_block
 * reads the block piece by piece with take, which moves the position only on a match. Shortening
 * comes last, so removed blocks do not count towards the limit.
 */
#include "vexo/utils/tool_markers.h"

#include <optional>

#include "vexo/utils/texts.h"
#include "vexo/utils/utf8.h"

namespace vexo::utils {
namespace {

constexpr std::string_view kCallMarker = "\xF0\x9F\x94\xA7";    // 🔧 U+1F527
constexpr std::string_view kResultMarker = "\xF0\x9F\x93\x8B";  // 📋 U+1F4CB
constexpr std::string_view kFence = "```";
constexpr std::string_view kBlanks = " \t\n\r\f\v";

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool take(std::string_view text, std::size_t& pos, std::string_view what) {
  if (text.substr(pos).starts_with(what)) {
    pos += what.size();
    return true;
  }
  return false;
}

// The end of a marker block whose marker starts at `pos`, if one starts there.
std::optional<std::size_t> match_block(std::string_view text, std::size_t pos) {
  // `pos` is a copy, so a failed match leaves the caller's place unchanged.
  if (!take(text, pos, kCallMarker) && !take(text, pos, kResultMarker)) return std::nullopt;
  if (!take(text, pos, " **")) return std::nullopt;
  const std::size_t name_start = pos;
  while (pos < text.size() && is_word_char(text[pos])) ++pos;
  if (pos == name_start) return std::nullopt;
  if (!take(text, pos, "**\n")) return std::nullopt;
  if (!take(text, pos, kFence)) return std::nullopt;
  // The result is ignored because the word is optional; "```python" fails at the line break
  // required next.
  take(text, pos, "json");
  if (!take(text, pos, "\n")) return std::nullopt;
  // The search starts after the opening line break, so an empty body needs a second one before the
  // closing fence.
  const auto close = text.find("\n```", pos);
  if (close == std::string_view::npos) return std::nullopt;
  // 4 is the length of the line break and three backquotes just found.
  pos = close + 4;
  take(text, pos, "\n");
  return pos;
}

}  // namespace

std::string strip_tool_blocks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Both markers begin with the byte F0, so other bytes skip the match. A line break is dropped
    // only together with a block that follows it.
    if (c == '\n' || c == '\xF0') {
      const auto end = match_block(text, c == '\n' ? i + 1 : i);
      if (end) {
        i = *end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string clean_tool_markers(std::string_view text, std::size_t max_len) {
  std::string out = strip_tool_blocks(text);
  const auto first = out.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string(texts::kNoResponse);
  out = out.substr(first, out.find_last_not_of(kBlanks) - first + 1);

  // A limit of 10 on 20 characters keeps 7 and adds the dots; limits up to 3 keep none.
  if (max_len != 0 && utf8_length(out) > max_len)
    out = std::string(utf8_prefix(out, max_len > 3 ? max_len - 3 : 0)) + "...";
  return out;
}

}  // namespace vexo::utils
