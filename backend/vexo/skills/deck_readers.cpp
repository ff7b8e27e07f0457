#include "vexo/skills/deck_readers.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <boost/json.hpp>

#include "text/text.h"
#include "vexo/skills/deck_operations.h"
#include "vexo/skills/deck_xml.h"
#include "vexo/skills/office/package.h"
#include "vexo/skills/output.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::text::ascii_lower;
using halvo::text::trimmed;
using tools::string_arg;

namespace {

constexpr std::string_view kSlideRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
constexpr std::string_view kNotesRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide";
constexpr std::string_view kMasterRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster";

using deck_xml::named;
using deck_xml::plain_attr;
using deck_xml::rel_attr;
using deck_xml::sub;
using deck_xml::subs;

std::string paragraph_text(xmlNode* p) {
  std::string out;
  for (xmlNode* c = p->children; c; c = c->next) {
    if (named(c, "r") || named(c, "fld")) {
      if (xmlNode* t = sub(c, "t")) {
        xmlChar* v = xmlNodeGetContent(t);
        if (v) out += reinterpret_cast<const char*>(v);
        xmlFree(v);
      }
    } else if (named(c, "br")) {
      out += "\n";
    }
  }
  return out;
}

struct Deck {
  office::Package pkg;
  std::string main;
  std::vector<std::string> slides;  // parts in presentation order
};

Deck open_deck(const fs::path& file) {
  Deck d{office::Package::open(file), {}, {}};
  d.main = d.pkg.main_part();
  xmlNode* root = xmlDocGetRootElement(d.pkg.xml(d.main));
  if (!named(root, "presentation")) throw std::runtime_error("not a PowerPoint presentation");
  const auto rels = d.pkg.relationships(d.main);
  for (xmlNode* id : subs(sub(root, "sldIdLst"), "sldId")) {
    const std::string rid = rel_attr(id, "id");
    for (const auto& r : rels) {
      if (r.id != rid || r.type != kSlideRel) continue;
      auto part = d.pkg.target_part(d.main, r);
      if (!part || !d.pkg.has(*part)) throw std::runtime_error("slide " + rid + " is missing");
      d.slides.push_back(*part);
    }
  }
  return d;
}

xmlNode* shape_tree(Deck& d, const std::string& part) {
  return sub(sub(xmlDocGetRootElement(d.pkg.xml(part)), "cSld"), "spTree");
}

// The placeholder index of a shape (absent idx is 0), or nothing for a shape that is none.
std::optional<int> placeholder_index(xmlNode* sp) {
  xmlNode* nv = sub(sp, "nvSpPr");
  xmlNode* ph = sub(sub(nv, "nvPr"), "ph");
  if (!ph) return std::nullopt;
  const auto idx = plain_attr(ph, "idx");
  return idx ? std::atoi(idx->c_str()) : 0;
}

std::string notes_text(Deck& d, const std::string& slide) {
  for (const auto& r : d.pkg.relationships(slide)) {
    if (r.type != kNotesRel) continue;
    auto part = d.pkg.target_part(slide, r);
    if (!part || !d.pkg.has(*part)) return {};
    for (xmlNode* sp : subs(shape_tree(d, *part), "sp")) {
      xmlNode* ph = sub(sub(sub(sp, "nvSpPr"), "nvPr"), "ph");
      if (!ph || plain_attr(ph, "type").value_or("") != "body") continue;
      std::string text;
      const auto ps = subs(sub(sp, "txBody"), "p");
      for (std::size_t i = 0; i < ps.size(); ++i) text += (i ? "\n" : "") + paragraph_text(ps[i]);
      return trimmed(text);
    }
  }
  return {};
}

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

std::string read_deck_text(Deck& d, const fs::path& file) {
  std::string out = "**" + file.filename().string() + "** — " + std::to_string(d.slides.size()) + " slides\n";
  for (std::size_t i = 0; i < d.slides.size(); ++i) {
    out += "\n### Slide " + std::to_string(i + 1) + "\n";
    for (xmlNode* sp : subs(shape_tree(d, d.slides[i]), "sp")) {
      for (xmlNode* p : subs(sub(sp, "txBody"), "p")) {
        const std::string text = trimmed(paragraph_text(p));
        if (text.empty()) continue;
        const int level = std::atoi(plain_attr(sub(p, "pPr"), "lvl").value_or("0").c_str());
        out += std::string(static_cast<std::size_t>(std::max(0, level)) * 2, ' ') + text + "\n";
      }
    }
    std::string notes;
    try {
      notes = notes_text(d, d.slides[i]);
    } catch (const std::exception&) {
      // Notes that cannot be read are left out.
    }
    if (!notes.empty()) out += "\n*Notes:* " + notes + "\n";
  }
  return out;
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string deck_info(Deck& d, const fs::path& file) {
  xmlNode* root = xmlDocGetRootElement(d.pkg.xml(d.main));
  xmlNode* size = sub(root, "sldSz");
  const double cx = std::atof(plain_attr(size, "cx").value_or("0").c_str());
  const double cy = std::atof(plain_attr(size, "cy").value_or("0").c_str());
  std::vector<std::string> layouts;
  const auto rels = d.pkg.relationships(d.main);
  xmlNode* master_id = sub(sub(root, "sldMasterIdLst"), "sldMasterId");
  for (const auto& r : rels) {
    if (!master_id || r.id != rel_attr(master_id, "id") || r.type != kMasterRel) continue;
    auto master = d.pkg.target_part(d.main, r);
    if (!master || !d.pkg.has(*master)) break;
    const auto master_rels = d.pkg.relationships(*master);
    for (xmlNode* lid : subs(sub(xmlDocGetRootElement(d.pkg.xml(*master)), "sldLayoutIdLst"), "sldLayoutId")) {
      for (const auto& lr : master_rels) {
        if (lr.id != rel_attr(lid, "id")) continue;
        auto layout = d.pkg.target_part(*master, lr);
        if (layout && d.pkg.has(*layout))
          layouts.push_back(plain_attr(sub(xmlDocGetRootElement(d.pkg.xml(*layout)), "cSld"), "name").value_or(""));
      }
    }
  }
  std::string names;
  for (std::size_t i = 0; i < layouts.size() && i < 8; ++i) names += (i ? ", " : "") + layouts[i];
  std::error_code ec;
  return "**" + file.filename().string() + "**\nSlides: " + std::to_string(d.slides.size()) + "\nDimensions: " +
         one_decimal(cx / 914400.0) + "\" x " + one_decimal(cy / 914400.0) + "\"\nSize: " +
         human_size(fs::file_size(file, ec)) + "\nAvailable layouts: " + names;
}

// "#" and the six upper-case hex digits of an explicit RGB colour under `fill_parent`'s solid
// fill; nothing for theme, scheme or absent colours.
std::optional<std::string> color_to_hex(xmlNode* fill_parent) {
  xmlNode* rgb = sub(sub(fill_parent, "solidFill"), "srgbClr");
  const auto val = plain_attr(rgb, "val");
  if (!val || val->size() != 6) return std::nullopt;
  std::string out = "#";
  for (char c : *val) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<bool> flag(xmlNode* rpr, const char* name) {
  const auto v = plain_attr(rpr, name);
  if (!v) return std::nullopt;
  return *v == "1" || *v == "true";
}

// One run's explicit properties, in the order font, size, color, bold, italic.
struct RunStyle {
  std::optional<std::string> font, color;
  std::optional<long> size;
  std::optional<bool> bold, italic;
  bool empty() const { return !font && !color && !size && !bold && !italic; }
  std::string text() const {
    std::vector<std::string> parts;
    if (font) parts.push_back("font=" + *font);
    if (size) parts.push_back("size=" + std::to_string(*size));
    if (color) parts.push_back("color=" + *color);
    if (bold) parts.push_back(std::string("bold=") + (*bold ? "True" : "False"));
    if (italic) parts.push_back(std::string("italic=") + (*italic ? "True" : "False"));
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
  }
};

RunStyle run_style(xmlNode* r) {
  RunStyle s;
  xmlNode* rpr = sub(r, "rPr");
  if (!rpr) return s;
  if (auto f = plain_attr(sub(rpr, "latin"), "typeface"); f && !f->empty()) s.font = *f;
  if (auto sz = plain_attr(rpr, "sz")) s.size = std::atol(sz->c_str()) / 100;
  s.color = color_to_hex(rpr);
  s.bold = flag(rpr, "b");
  s.italic = flag(rpr, "i");
  return s;
}

// The most frequent value, the earliest first occurrence winning a tie.
template <typename T>
std::optional<T> most_common(const std::vector<T>& values) {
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

std::string deck_style(Deck& d, const fs::path& file) {
  std::string out = "**" + file.filename().string() + "** — style analysis (" + std::to_string(d.slides.size()) +
                    " slides)\n";
  std::vector<std::string> backgrounds, title_colors, title_fonts, body_colors, body_fonts;
  std::vector<long> title_sizes, body_sizes;
  std::vector<bool> title_bold;
  for (std::size_t i = 0; i < d.slides.size(); ++i) {
    out += "\n### Slide " + std::to_string(i + 1) + "\n";
    xmlNode* root = xmlDocGetRootElement(d.pkg.xml(d.slides[i]));
    bool any = false;
    if (auto bg = color_to_hex(sub(sub(sub(root, "cSld"), "bg"), "bgPr"))) {
      out += "  Background: " + *bg + "\n";
      backgrounds.push_back(*bg);
      any = true;
    }
    std::string title_lines, body_lines;
    for (xmlNode* sp : subs(shape_tree(d, d.slides[i]), "sp")) {
      const auto idx = placeholder_index(sp);
      xmlNode* body = sub(sp, "txBody");
      if (!idx || !body) continue;
      const bool title = *idx == 0;
      for (xmlNode* p : subs(body, "p")) {
        for (xmlNode* r : subs(p, "r")) {
          const RunStyle s = run_style(r);
          if (s.empty()) continue;
          any = true;
          (title ? title_lines : body_lines) += std::string(title ? "  Title run: " : "  Body run: ") + s.text() + "\n";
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
  if (auto v = most_common(title_bold)) set("bold_title", *v ? "true" : "false");
  if (auto v = most_common(body_colors)) set("text_color", json_text(*v));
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

using DeckJob = std::string (*)(Deck&, const fs::path&);

boost::asio::awaitable<std::string> read_deck(tools::ToolContext& ctx, const json::object& args, DeckJob job) {
  fs::path file;
  if (std::string refused = deck_common(args, file); !refused.empty()) co_return refused;
  auto answer = co_await tools::run_stoppable(ctx, [&file, job](const tools::JobStop&) -> std::string {
    std::optional<Deck> deck;
    try {
      deck.emplace(open_deck(file));
    } catch (const std::exception& e) {
      return std::string("Error opening presentation: ") + e.what();
    }
    return job(*deck, file);
  });
  if (!answer) co_return "Error: Stopped before the presentation was read";
  co_return *answer;
}

}  // namespace

boost::asio::awaitable<std::string> handle_read_presentation(tools::ToolContext& ctx, const json::object& args) {
  co_return co_await read_deck(ctx, args, read_deck_text);
}

boost::asio::awaitable<std::string> handle_presentation_info(tools::ToolContext& ctx, const json::object& args) {
  co_return co_await read_deck(ctx, args, deck_info);
}

boost::asio::awaitable<std::string> handle_read_presentation_style(tools::ToolContext& ctx, const json::object& args) {
  co_return co_await read_deck(ctx, args, deck_style);
}

tools::HandlerMap deck_reader_handlers() {
  tools::HandlerMap map;
  map["read_presentation"] = tools::HandlerEntry{handle_read_presentation, true};
  map["presentation_info"] = tools::HandlerEntry{handle_presentation_info, true};
  map["read_presentation_style"] = tools::HandlerEntry{handle_read_presentation_style, true};
  map["presentation_operations"] = tools::HandlerEntry{handle_presentation_operations, true};
  return map;
}

}  // namespace vexo::skills
