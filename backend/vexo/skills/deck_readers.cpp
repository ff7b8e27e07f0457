/*
 * Answers read-only questions about a .pptx file: its text, its basic facts, and the explicit
 * styling of its placeholders with a style suggested from it. The three read handlers share one
 * path: answer_deck checks the argument, reads the deck in a stoppable job and hands it to a
 * DeckJob function that turns it into the answer text. Problems along the way come back as error
 * text in place of the answer. The jobs keep no state between calls, so another reader needs only
 * a function of the same shape, a handler and an entry in the map.
 */
#include "vexo/skills/deck_readers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <boost/json.hpp>

#include "text/text.h"
#include "vexo/skills/deck_operations.h"
#include "vexo/skills/output.h"
#include "vexo/tools/office_reader.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::text::ascii_lower;
using halvo::text::trimmed;
using tools::string_arg;

namespace {

using Deck = tools::office::Deck;

// An empty result means success, and only then is `out` set; otherwise the result is the error to
// answer with. The file is checked against the sandbox before its extension. The comparison
// ignores case, so deck.PPTX passes, while the error quotes the extension as it was written.
std::string deck_common(const json::object& args, fs::path& out) {
  const std::string path = trimmed(string_arg(args, "path"));
  if (path.empty()) return "Error: 'path' is required.";
  const auto resolved = resolve_doc_path(path);
  if (!resolved) return "Error: file not found: " + path;
  if (auto refused = sandbox_refusal(*resolved)) return *refused;
  const std::string ext = resolved->extension().string();
  if (ascii_lower(ext) != ".pptx") return "Error: expected .pptx file, got '" + ext + "'.";
  out = *resolved;
  return {};
}

std::string read_deck_text(const Deck& d, const fs::path& file) {
  std::string out = "**" + file.filename().string() + "** — " + std::to_string(d.slides.size()) + " slides\n";
  for (std::size_t i = 0; i < d.slides.size(); ++i) {
    out += "\n### Slide " + std::to_string(i + 1) + "\n";
    for (const auto& shape : d.slides[i].shapes) {
      // Only shapes at depth 0 contribute, and tables are left out, so text held in either of
      // those does not show up here.
      if (shape.depth != 0 || shape.table) continue;
      for (const auto& p : shape.paragraphs) {
        const std::string text = trimmed(p.text);
        if (text.empty()) continue;
        // Two spaces per outline level: level 2 is indented by four, and a negative level counts
        // as 0 so that the cast cannot turn it into a huge length.
        out += std::string(static_cast<std::size_t>(std::max(0, p.level)) * 2, ' ') + text + "\n";
      }
    }
    if (!d.slides[i].notes.empty()) out += "\n*Notes:* " + d.slides[i].notes + "\n";
  }
  return out;
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string deck_info(const Deck& d, const fs::path& file) {
  std::string names;
  // At most the first eight layout names are listed.
  for (std::size_t i = 0; i < d.layouts.size() && i < 8; ++i) names += (i ? ", " : "") + d.layouts[i];
  std::error_code ec;
  // Office measures in units of 914400 to the inch: a width of 12192000 prints as 13.3 and a
  // height of 6858000 as 7.5.
  return "**" + file.filename().string() + "**\nSlides: " + std::to_string(d.slides.size()) + "\nDimensions: " +
         one_decimal(d.width / 914400.0) + "\" x " + one_decimal(d.height / 914400.0) + "\"\nSize: " +
         human_size(fs::file_size(file, ec)) + "\nAvailable layouts: " + names;
}

// One run's explicit properties, in the order font, size, color, bold, italic.
bool run_empty(const tools::office::DeckRun& s) { return !s.font && !s.color && !s.size && !s.bold && !s.italic; }
// A property that is not set is left out, whereas one switched off explicitly is shown, so
// bold=False differs from no bold at all.
std::string run_text(const tools::office::DeckRun& s) {
  std::vector<std::string> parts;
  if (s.font) parts.push_back("font=" + *s.font);
  if (s.size) parts.push_back("size=" + std::to_string(*s.size));
  if (s.color) parts.push_back("color=" + *s.color);
  if (s.bold) parts.push_back(std::string("bold=") + (*s.bold ? "True" : "False"));
  if (s.italic) parts.push_back(std::string("italic=") + (*s.italic ? "True" : "False"));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// The most frequent value, the earliest first occurrence winning a tie.
template <typename T>
std::optional<T> most_common(const std::vector<T>& values) {
  // Pairs in order of first appearance, not a map, because that order settles ties. For A, B, B, A
  // both counts are 2, and the strict comparison below keeps A. An empty input gives no value.
  std::vector<std::pair<T, int>> counts;
  for (const auto& v : values) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == v; });
    if (it == counts.end()) counts.emplace_back(v, 1);
    else ++it->second;
  }
  if (counts.empty()) return std::nullopt;
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second > best->second) best = it;
  return best->first;
}

// JSON indented by two, non-ASCII as \u escapes (surrogate pairs past the Basic Multilingual
// Plane).
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    unsigned cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    char buf[16];
    if (cp >= 0x10000) {
      cp -= 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    }
    out += buf;
  }
  return out + "\"";
}

// Does two things in one pass: lists each slide's explicit styling and collects the same values
// over the whole deck. The most frequent value of each kind then goes into the suggested style.
// Values are counted per run, so a slide with many styled runs weighs more than one with few.
std::string deck_style(const Deck& d, const fs::path& file) {
  std::string out = "**" + file.filename().string() + "** — style analysis (" + std::to_string(d.slides.size()) +
                    " slides)\n";
  std::vector<std::string> backgrounds, title_colors, title_fonts, body_colors, body_fonts;
  std::vector<long> title_sizes, body_sizes;
  std::vector<bool> title_bold;
  for (std::size_t i = 0; i < d.slides.size(); ++i) {
    out += "\n### Slide " + std::to_string(i + 1) + "\n";
    const auto& slide = d.slides[i];
    bool any = false;
    if (slide.background) {
      out += "  Background: " + *slide.background + "\n";
      backgrounds.push_back(*slide.background);
      any = true;
    }
    // Kept apart until the slide is done, so title runs are listed before body runs whatever the
    // order of the shapes.
    std::string title_lines, body_lines;
    for (const auto& shape : slide.shapes) {
      if (shape.depth != 0 || shape.table || !shape.placeholder) continue;
      // Placeholder index 0 is taken as the title and every other index as body text; shapes that
      // are no placeholder were passed over above.
      const bool title = *shape.placeholder == 0;
      for (const auto& p : shape.paragraphs) {
        for (const auto& s : p.runs) {
          if (run_empty(s)) continue;
          any = true;
          (title ? title_lines : body_lines) += std::string(title ? "  Title run: " : "  Body run: ") + run_text(s) + "\n";
          if (title) {
            if (s.color) title_colors.push_back(*s.color);
            if (s.font) title_fonts.push_back(*s.font);
            if (s.size) title_sizes.push_back(*s.size);
            if (s.bold) title_bold.push_back(*s.bold);
          } else {
            if (s.color) body_colors.push_back(*s.color);
            if (s.font) body_fonts.push_back(*s.font);
            if (s.size) body_sizes.push_back(*s.size);
          }
        }
      }
    }
    out += title_lines + body_lines;
    if (!any) out += "  (no explicit styling detected — uses theme defaults)\n";
  }
  std::vector<std::pair<std::string, std::string>> suggested;  // key, JSON value, in order set
  // Setting a key again replaces its value but keeps its place in the output.
  const auto set = [&](const std::string& key, std::string value) {
    for (auto& [k, v] : suggested)
      if (k == key) {
        v = std::move(value);
        return;
      }
    suggested.emplace_back(key, std::move(value));
  };
  if (auto v = most_common(backgrounds)) set("bg_color", json_text(*v));
  if (auto v = most_common(title_colors)) set("title_color", json_text(*v));
  const auto title_font = most_common(title_fonts);
  if (title_font && !title_font->empty()) set("font", json_text(*title_font));
  if (auto v = most_common(title_sizes); v && *v != 0) set("title_size", std::to_string(*v));
  // The test is whether a value exists, not whether it is true, so a majority of explicit non-bold
  // runs yields false rather than no entry.
  if (auto v = most_common(title_bold)) set("bold_title", *v ? "true" : "false");
  if (auto v = most_common(body_colors)) set("text_color", json_text(*v));
  // Title and body share the single key `font`. If titles mostly use font A and the body font B,
  // this replaces A with B; when both agree, or the body sets none, the title's font stands.
  if (auto v = most_common(body_fonts); v && !v->empty() && v != title_font) set("font", json_text(*v));
  if (auto v = most_common(body_sizes); v && *v != 0) set("text_size", std::to_string(*v));
  std::string obj = "{}";
  if (!suggested.empty()) {
    obj = "{";
    for (std::size_t i = 0; i < suggested.size(); ++i)
      obj += std::string(i ? "," : "") + "\n  " + json_text(suggested[i].first) + ": " + suggested[i].second;
    obj += "\n}";
  }
  out += "\n---\n**suggested_style** (pass directly to create_presentation `style` param):\n```json\n" + obj + "\n```";
  return out;
}

using DeckJob = std::string (*)(const Deck&, const fs::path&);

// Takes the steps common to the readers, leaving only the formatting to `job`. `file` is captured
// by reference and stays alive in this coroutine's frame during the await. The job does not look
// at its stop argument; an empty `answer` means it was stopped, which is reported as an error.
boost::asio::awaitable<std::string> answer_deck(tools::ToolContext& ctx, const json::object& args, DeckJob job) {
  fs::path file;
  if (std::string refused = deck_common(args, file); !refused.empty()) co_return refused;
  auto answer = co_await tools::run_stoppable(ctx, [&file, job](const tools::JobStop&) -> std::string {
    Deck deck;
    try {
      // Caught inside the job, so a file that cannot be read becomes an answer for the caller
      // rather than an exception out of the await.
      deck = tools::office::read_deck(file);
    } catch (const std::exception& e) {
      return std::string("Error opening presentation: ") + e.what();
    }
    // A slide the presentation names but the package lacks is an error here, where the
    // previews show it empty.
    for (std::size_t i = 0; i < deck.slides.size(); ++i)
      if (deck.slides[i].missing) return "Error opening presentation: slide " + std::to_string(i + 1) + " is missing";
    return job(deck, file);
  });
  if (!answer) co_return "Error: Stopped before the presentation was read";
  co_return *answer;
}

}  // namespace

boost::asio::awaitable<std::string> handle_read_presentation(tools::ToolContext& ctx, const json::object& args) {
  co_return co_await answer_deck(ctx, args, read_deck_text);
}

boost::asio::awaitable<std::string> handle_presentation_info(tools::ToolContext& ctx, const json::object& args) {
  co_return co_await answer_deck(ctx, args, deck_info);
}

boost::asio::awaitable<std::string> handle_read_presentation_style(tools::ToolContext& ctx, const json::object& args) {
  co_return co_await answer_deck(ctx, args, deck_style);
}

// Ties tool names to handlers. The merge and PDF tool is registered here too, beside the three
// readers, though its work is done in deck_operations.
tools::HandlerMap deck_reader_handlers() {
  tools::HandlerMap map;
  map["read_presentation"] = tools::HandlerEntry{handle_read_presentation, true};
  map["presentation_info"] = tools::HandlerEntry{handle_presentation_info, true};
  map["read_presentation_style"] = tools::HandlerEntry{handle_read_presentation_style, true};
  map["presentation_operations"] = tools::HandlerEntry{handle_presentation_operations, true};
  return map;
}

}  // namespace vexo::skills
