/*
 * Applies edits described as JSON objects to an open Word document, one operation per call, and
 * answers with a short status text. On construction the editor reads the look of the body text
 * (font, size, spacing) once and reuses it for text it adds. apply() reads its arguments through
 * the field readers, picks the branch for the operation's type and changes the document in memory;
 * saving is left to the caller. Missing targets are mostly reported in the status text, while
 * malformed numbers, patterns and colours are thrown. Indexes are looked up afresh in each call,
 * so an earlier edit can shift the numbers a later one must use.
 */
#include "vexo/skills/office/docx_edit.h"
#include "vexo/skills/office/value_text.h"

#include <re2/re2.h>

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "text/text.h"
#include "vexo/skills/office/markdown_docx.h"
#include "vexo/utils/vips_library.h"

namespace vexo::office {

namespace fs = std::filesystem;
namespace json = boost::json;
using docx::Document;

namespace {

// ---- arguments ----

std::optional<std::string> text_field(const json::object& op, std::string_view key) {
  // Absent and null both give nothing, but an empty string comes back as an empty string;
  // edit_paragraph relies on that difference to clear a paragraph. Other values come back as their
  // JSON text, so 5 gives "5" and true gives "true".
  const auto* v = op.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

// Treats an empty string like an absent one, so use text_field() where the two must differ.
std::string text_or(const json::object& op, std::string_view key, const std::string& fallback = "") {
  auto t = text_field(op, key);
  return t && !t->empty() ? *t : fallback;
}

// A whole number: absent or null → nothing; a number or a numeric text → it; anything else
// ends the edit.
std::optional<long long> int_field(const json::object& op, std::string_view key) {
  const auto* v = op.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<long long>(v->as_uint64());
  // A JSON number loses its fraction, 2.7 becoming 2, whereas the text "2.7" is refused below
  // because parsing stops at the point.
  if (v->is_double()) return static_cast<long long>(v->as_double());
  if (v->is_string()) {
    const std::string_view s = halvo::text::trim(v->as_string());
    long long out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The end check refuses trailing characters: " 3 " is trimmed and gives 3, but "3 rows" goes
    // on to the throw.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
  }
  throw std::invalid_argument(std::string(key) + " is not a number: " + json::serialize(*v));
}

// Like int_field(), but fractions are kept, both in numbers and in numeric text such as "1.5".
std::optional<double> number_field(const json::object& op, std::string_view key) {
  const auto* v = op.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) return v->to_number<double>();
  if (v->is_string()) {
    const std::string_view s = halvo::text::trim(v->as_string());
    double out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
  }
  throw std::invalid_argument(std::string(key) + " is not a number: " + json::serialize(*v));
}

// Nothing means "leave as it is", which set_style tells apart from an explicit false. Among
// strings, just the empty one and exactly "false" count as off; arrays and objects count as on.
std::optional<bool> bool_field(const json::object& op, std::string_view key) {
  const auto* v = op.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->to_number<double>() != 0;
  if (v->is_string()) return !v->as_string().empty() && v->as_string() != "false";
  return true;
}

std::string cell_text(const json::value& v) { return value_text(v); }

// libxml2 takes UTF-8 as unsigned char; this changes the pointer type and converts no bytes.
const xmlChar* xc(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// ---- paragraphs ----

std::string style_name_of(Document& doc, xmlNode* p) { return doc.paragraph_style_name(p); }

// Tests the name Word shows, so a style stored as "heading 1" matches as "Heading 1". Title does
// not count as a heading.
bool is_heading(Document& doc, xmlNode* p) { return style_name_of(doc, p).starts_with("Heading"); }

// The paragraph's properties stay, and so do emptied wrappers such as hyperlinks. The runs are
// collected before the loop starts, so freeing one does not disturb the walk.
void remove_runs(xmlNode* p) {
  for (xmlNode* r : docx::runs(p)) {
    xmlUnlinkNode(r);
    xmlFreeNode(r);
  }
}

// The whole text into the first run, the others emptied (a run made when there is none).
void set_paragraph_text(Document& doc, xmlNode* p, const std::string& text) {
  // The new text takes the look of the first run. The later runs stay in the tree with their
  // properties but without text.
  auto rs = docx::runs(p);
  if (rs.empty()) {
    doc.add_run(p, text);
    return;
  }
  docx::set_run_text(rs[0], text);
  for (std::size_t i = 1; i < rs.size(); ++i) docx::set_run_text(rs[i], "");
}

// The first occurrence of `old_text`, across runs: the run where it begins takes the new text.
bool replace_in_paragraph(xmlNode* p, const std::string& old_text, const std::string& new_text) {
  // Word may split one phrase over several runs, so the search runs on the joined text and `where`
  // leads each byte back to its run. With runs "ab", "cd", "ef", replacing "bcde" by "X" finds
  // byte 1; the match begins at (0, 1) and ends at (2, 0), and the runs become "aX", "" and "f".
  // Text outside the match keeps its own run and formatting.
  auto rs = docx::runs(p);
  if (rs.empty()) return false;
  std::vector<std::string> texts;
  std::string joined;
  std::vector<std::pair<std::size_t, std::size_t>> where;  // byte → (run, offset)
  for (std::size_t i = 0; i < rs.size(); ++i) {
    texts.push_back(docx::run_text(rs[i]));
    for (std::size_t k = 0; k < texts.back().size(); ++k) where.emplace_back(i, k);
    joined += texts.back();
  }
  const auto at = joined.find(old_text);
  // An empty old_text is found at 0 and would make the index of its last byte below wrap around,
  // so it has to be refused first.
  if (at == std::string::npos || old_text.empty() || at + old_text.size() > where.size()) return false;
  const auto [first_run, first_off] = where[at];
  const auto [last_run, last_off] = where[at + old_text.size() - 1];
  // A match inside one run needs the text on both sides of it kept in a single write; the two
  // writes further down would overwrite one another.
  if (first_run == last_run) {
    const std::string& t = texts[first_run];
    docx::set_run_text(rs[first_run], t.substr(0, first_off) + new_text + t.substr(first_off + old_text.size()));
    return true;
  }
  docx::set_run_text(rs[first_run], texts[first_run].substr(0, first_off) + new_text);
  for (std::size_t i = first_run + 1; i < last_run; ++i) docx::set_run_text(rs[i], "");
  docx::set_run_text(rs[last_run], texts[last_run].substr(last_off + 1));
  return true;
}

// The size is written every time, so when detection found none, the value BodyFormat starts with
// is used. The font is written just when one was found.
void apply_format_to_run(xmlNode* r, const BodyFormat& f) {
  if (f.font_name) docx::set_font(r, *f.font_name);
  docx::set_size(r, f.font_size);
}

void apply_format_to_paragraph(xmlNode* p, const BodyFormat& f) {
  // Returning early keeps the paragraph free of an empty spacing element.
  if (!f.line_spacing && !f.space_after) return;
  xmlNode* sp = docx::property(docx::properties(p, true), "spacing", true);
  if (f.line_spacing) {
    // The meaning of line depends on lineRule (240ths of a line for auto, twentieths of a point
    // for exact), so the two are carried over as a pair.
    docx::set_attr(sp, "line", f.line_spacing->first);
    if (!f.line_spacing->second.empty()) docx::set_attr(sp, "lineRule", f.line_spacing->second);
  }
  if (f.space_after) docx::set_attr(sp, "after", *f.space_after);
}

// For operations that cannot go on without the style: the exception leaves apply() and ends the
// edit.
std::string require_style(Document& doc, const std::string& name) {
  auto id = doc.style_id(name);
  if (!id) throw std::runtime_error("no style with name '" + name + "'");
  return *id;
}

xmlNode* styled_paragraph(Document& doc, const BodyFormat& f, const std::string& text, const std::string& style) {
  // The style is looked up before the paragraph is made, so a missing style leaves no empty
  // paragraph behind.
  xmlNode* p = doc.add_paragraph(require_style(doc, style));
  apply_format_to_run(doc.add_run(p, text), f);
  apply_format_to_paragraph(p, f);
  return p;
}

}  // namespace

// Returns width and height in pixels and sets `extension` from the format libvips recognises in
// the file, so a wrong file suffix does not matter. Throws for files that are unreadable, too
// large, empty or of another format. The messages give the file name without its folder.
std::pair<int, int> picture_size(const fs::path& file, std::string& extension) {
  std::error_code ec;
  // The error_code form does not throw, so the message below can leave out the full path.
  const auto size = fs::file_size(file, ec);
  if (ec) throw std::runtime_error("cannot read " + file.filename().string());
  if (size > kMaxPictureBytes) throw std::runtime_error("picture larger than 20 MB: " + file.filename().string());
  // The picture's header, read by libvips without decoding the pixels.
  const utils::Vips& vips = utils::vips();
  const char* loader = vips.foreign_find_load(file.c_str());
  if (!loader) throw std::runtime_error("not a picture: " + file.filename().string());
  const std::string l = halvo::text::ascii_lower(loader);  // "VipsForeignLoadPngFile" and the like
  if (l.find("png") != std::string::npos) extension = "png";
  else if (l.find("jpeg") != std::string::npos || l.find("jpg") != std::string::npos) extension = "jpeg";
  else if (l.find("gif") != std::string::npos) extension = "gif";
  else if (l.find("tiff") != std::string::npos) extension = "tiff";
  else throw std::runtime_error("unsupported picture format: " + file.filename().string());
  // The trailing nullptr ends the variable list of options and must stay.
  VipsImage* img = vips.image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!img) {
    vips.error_clear();
    throw std::runtime_error("cannot read picture " + file.filename().string());
  }
  // The sizes are read before the unref, which gives up our hold on the image. The checks that
  // throw come after it, so they do not leak the image.
  const int w = vips.image_get_width(img), h = vips.image_get_height(img);
  g_object_unref(img);
  if (w <= 0 || h <= 0) throw std::runtime_error("empty picture " + file.filename().string());
  // Widened before multiplying: 50000 x 50000 is 2.5 billion, more than a 32-bit int holds.
  if (static_cast<std::int64_t>(w) * h > kMaxPicturePixels) {
    throw std::runtime_error("picture " + file.filename().string() + " is larger than 100 megapixels (" +
                             std::to_string(w) + "x" + std::to_string(h) + ")");
  }
  return {w, h};
}

// Derives the body's look from direct formatting in the body's own paragraphs; headings are
// skipped and table cells are not visited. Font and size go by the most frequent value, each run
// counting once whatever its length. Line spacing and space after each take the first value that
// is not zero. Runs that inherit their font or size from a style carry no such element and have no
// vote.
BodyFormat detect_body_format(Document& doc) {
  BodyFormat f;
  std::vector<std::pair<std::string, int>> fonts, sizes;  // value, count in first-met order
  const auto count = [](std::vector<std::pair<std::string, int>>& list, const std::string& v) {
    for (auto& [value, n] : list) {
      if (value == v) {
        ++n;
        return;
      }
    }
    list.emplace_back(v, 1);
  };
  for (xmlNode* p : doc.paragraphs()) {
    if (is_heading(doc, p)) continue;
    if (xmlNode* ppr = docx::properties(p, false)) {
      if (xmlNode* sp = docx::first_child(ppr, "spacing")) {
        const std::string line = docx::attr(sp, "line"), after = docx::attr(sp, "after");
        // A value of 0 does not settle the search, so a later paragraph can still supply the
        // spacing.
        if (!f.line_spacing && !line.empty() && std::atof(line.c_str()) != 0) f.line_spacing = {{line, docx::attr(sp, "lineRule")}};
        if (!f.space_after && !after.empty() && std::atof(after.c_str()) != 0) f.space_after = after;
      }
    }
    for (xmlNode* r : docx::runs(p)) {
      xmlNode* rpr = docx::properties(r, false);
      if (!rpr) continue;
      if (xmlNode* rf = docx::first_child(rpr, "rFonts"); rf && !docx::attr(rf, "ascii").empty()) {
        count(fonts, docx::attr(rf, "ascii"));
      }
      if (xmlNode* sz = docx::first_child(rpr, "sz"); sz && !docx::attr(sz, "val").empty()) count(sizes, docx::attr(sz, "val"));
    }
  }
  const auto most = [](const std::vector<std::pair<std::string, int>>& list) -> std::optional<std::string> {
    std::optional<std::string> best;
    int n = 0;
    for (const auto& [v, c] : list) {
      // The strict comparison lets the value met first win a tie: sizes 22, 24, 24, 22 count two
      // each and give 22. This is why the counts sit in a list in order of meeting and not in a
      // sorted map.
      if (c > n) best = v, n = c;
    }
    return best;
  };
  f.font_name = most(fonts);
  // The stored value is in half points, so "22" becomes 11.
  if (auto s = most(sizes)) f.font_size = std::atof(s->c_str()) / 2;
  return f;
}

// The look is read once, before the first edit, so text added by one operation does not influence
// the format of the next.
DocxEditor::DocxEditor(Document& doc, EditFiles files) : doc_(doc), files_(std::move(files)), format_(detect_body_format(doc)) {}

// Returns a status text for the caller to show. Bad values throw, and the branches check most of
// theirs before they touch the document.
std::string DocxEditor::apply(const json::object& op) {
  const std::string type = text_or(op, "type");
  Document& doc = doc_;
  const BodyFormat& fmt = format_;

  if (type == "replace") {
    const std::string old_text = text_or(op, "old_text");
    if (old_text.empty()) return "replace: skipped (no old_text)";
    const std::string new_text = text_or(op, "new_text");
    // Includes table cells. The operation ends at the first paragraph where a replacement
    // succeeds, so one occurrence is changed in the whole document. A missing new_text deletes the
    // found text.
    for (xmlNode* p : doc.all_paragraphs()) {
      if (docx::text_of(p).find(old_text) == std::string::npos) continue;
      if (replace_in_paragraph(p, old_text, new_text)) return "replace: done";
    }
    return "replace: text not found";
  }
  if (type == "regex_replace") {
    const std::string pattern = text_or(op, "pattern");
    if (pattern.empty()) return "regex_replace: skipped (no pattern)";
    const std::string flags = text_or(op, "flags");
    std::string prefix;
    // Only i and m are picked up; other letters in flags are ignored. Both together give the
    // prefix "(?im)".
    if (flags.find('i') != std::string::npos) prefix += "i";
    if (flags.find('m') != std::string::npos) prefix += "m";
    RE2::Options options;
    // Errors reach the caller through the exception below, so RE2 need not log them as well.
    options.set_log_errors(false);
    const RE2 re(prefix.empty() ? pattern : "(?" + prefix + ")" + pattern, options);
    if (!re.ok()) throw std::invalid_argument("invalid regular expression '" + pattern + "': " + re.error());
    const std::string replacement = text_or(op, "replacement");
    std::string rewrite_error;
    // Catches a reference such as \2 to a group the pattern lacks, before the first paragraph is
    // changed.
    if (!re.CheckRewriteString(replacement, &rewrite_error)) {
      throw std::invalid_argument("invalid replacement '" + replacement + "': " + rewrite_error);
    }
    int n = 0;
    for (xmlNode* p : doc.all_paragraphs()) {
      std::string text = docx::text_of(p);
      if (!RE2::PartialMatch(text, re)) continue;
      ++n;
      // Replaces the first match in the paragraph, not every one: with \d and "x", "a1 b2" becomes
      // "ax b2". The count therefore stands for paragraphs. Writing the text back puts it wholly
      // in the first run, so mixed formatting within a paragraph becomes that of its first run.
      RE2::Replace(&text, re, replacement);
      set_paragraph_text(doc, p, text);
    }
    return "regex_replace: " + std::to_string(n) + " paragraphs updated";
  }
  if (type == "append") {
    const std::string text = text_or(op, "text");
    if (!text.empty()) styled_paragraph(doc, fmt, text, "Normal");
    return "append: done";
  }
  if (type == "prepend") {
    const std::string text = text_or(op, "text");
    if (text.empty()) return "prepend: done";
    auto ps = doc.paragraphs();
    if (ps.empty()) {
      styled_paragraph(doc, fmt, text, "Normal");
      return "prepend: done";
    }
    // No style is named here, so the paragraph falls back to the document's default paragraph
    // style. It goes before the first body paragraph, so a table that opens the document stays
    // above it.
    xmlNode* p = doc.make("p");
    xmlAddPrevSibling(ps.front(), p);
    apply_format_to_run(doc.add_run(p, text), fmt);
    apply_format_to_paragraph(p, fmt);
    return "prepend: done";
  }
  if (type == "add_section") {
    const std::string heading = text_or(op, "heading");
    const std::string text = text_or(op, "text");
    const long long level = int_field(op, "level").value_or(2);
    if (!heading.empty()) {
      // Level 0 stands for Title, 1 to 9 for the headings. The level is checked just when a
      // heading is given.
      if (level < 0 || level > 9) throw std::invalid_argument("level must be in range(0, 10), got " + std::to_string(level));
      xmlNode* p = doc.add_paragraph(require_style(doc, level == 0 ? "Title" : "Heading " + std::to_string(level)));
      xmlNode* r = doc.add_run(p, heading);
      // The heading takes the body's font but not its size, which would flatten the sizes of the
      // heading styles.
      if (fmt.font_name) docx::set_font(r, *fmt.font_name);
    }
    if (!text.empty()) styled_paragraph(doc, fmt, text, "Normal");
    return "add_section: done";
  }
  if (type == "remove_section") {
    const std::string heading = text_or(op, "heading");
    if (heading.empty()) return "remove_section: skipped (no heading)";
    // Case is folded for ASCII letters alone, so other letters must match as written.
    const std::string needle = halvo::text::ascii_lower(heading);
    const auto contains = [&](xmlNode* p) { return halvo::text::ascii_lower(docx::text_of(p)).find(needle) != std::string::npos; };
    auto ps = doc.paragraphs();
    std::size_t start = ps.size();
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (is_heading(doc, ps[i]) && contains(ps[i])) {
        start = i;
        break;
      }
    }
    if (start == ps.size()) return "remove_section: heading not found";
    // The section runs up to the next heading that does not contain the text, whatever its level.
    // With "Plan", text, "Plan details", text, "Costs", a search for "plan" removes the first four
    // paragraphs. Tables are not in this list and so stay in the body.
    std::size_t end = start + 1;
    while (end < ps.size() && !(is_heading(doc, ps[end]) && !contains(ps[end]))) ++end;
    for (std::size_t i = start; i < end; ++i) {
      xmlUnlinkNode(ps[i]);
      xmlFreeNode(ps[i]);
    }
    return "remove_section: done";
  }
  if (type == "insert_table") {
    const auto* data = op.if_contains("table_data");
    std::vector<std::vector<std::string>> rows;
    std::size_t cols = 0;
    bool has_headers = false;
    if (data && data->is_object()) {
      const auto& d = data->as_object();
      if (const auto* h = d.if_contains("headers"); h && h->is_array() && !h->as_array().empty()) {
        std::vector<std::string> header;
        for (const auto& v : h->as_array()) header.push_back(cell_text(v));
        // Headers fix the width of the table; without them the first row does.
        cols = header.size();
        rows.push_back(std::move(header));
        has_headers = true;
      }
      if (const auto* r = d.if_contains("rows"); r && r->is_array()) {
        for (const auto& row : r->as_array()) {
          std::vector<std::string> cells;
          if (row.is_array()) {
            for (const auto& v : row.as_array()) cells.push_back(cell_text(v));
          }
          if (!has_headers && rows.empty()) cols = cells.size();
          rows.push_back(std::move(cells));
        }
      }
    }
    if (rows.empty() || cols == 0) return "insert_table: skipped (no data)";
    // Makes the grid rectangular: with two columns, a row of three loses its last cell and a row
    // of one gets an empty second cell. An entry that is no array becomes an empty row.
    for (auto& row : rows) row.resize(cols);
    add_grid_table(doc, rows, cols, has_headers, nullptr);
    return "insert_table: done (" + std::to_string(rows.size()) + "x" + std::to_string(cols) + ")";
  }
  if (type == "edit_table_cell") {
    const long long t = int_field(op, "table_index").value_or(0);
    const long long r = int_field(op, "row").value_or(0);
    const long long c = int_field(op, "col").value_or(0);
    const std::string text = text_or(op, "text");
    auto tables = doc.tables();
    if (t < 0 || t >= static_cast<long long>(tables.size())) {
      return "edit_table_cell: table " + std::to_string(t) + " out of range (" + std::to_string(tables.size()) + " tables)";
    }
    auto trs = docx::children(tables[t], "tr");
    // Used just for the message, taken from the first row; the check below goes by the cells of
    // the addressed row, since merged cells can leave rows with different counts.
    const std::size_t columns = trs.empty() ? 0 : docx::children(trs[0], "tc").size();
    const auto out_of_range = [&] {
      return "edit_table_cell: (" + std::to_string(r) + "," + std::to_string(c) + ") out of range (" +
             std::to_string(trs.size()) + "x" + std::to_string(columns) + ")";
    };
    if (r < 0 || r >= static_cast<long long>(trs.size())) return out_of_range();
    auto tcs = docx::children(trs[r], "tc");
    if (c < 0 || c >= static_cast<long long>(tcs.size())) return out_of_range();
    // Only the cell's first paragraph is rewritten, and its properties stay; further paragraphs of
    // the cell are untouched. Word expects a paragraph in each cell, so one is made if the cell
    // has none.
    xmlNode* p = docx::first_child(tcs[c], "p");
    if (!p) {
      p = doc.make("p");
      xmlAddChild(tcs[c], p);
    }
    remove_runs(p);
    if (!text.empty()) doc.add_run(p, text);
    return "edit_table_cell: done (table " + std::to_string(t) + ", row " + std::to_string(r) + ", col " + std::to_string(c) + ")";
  }
  // Both types share this branch; set_font uses just the font name and size, and set_style adds
  // colour, alignment and the three switches. Works on the body's own paragraphs, not on table
  // cells.
  if (type == "set_font" || type == "set_style") {
    const auto match = text_field(op, "text");
    const std::optional<std::string> font_name =
        text_field(op, "font_name") && !text_field(op, "font_name")->empty() ? text_field(op, "font_name") : std::nullopt;
    const auto font_size = number_field(op, "font_size");
    const bool scoped = match && !match->empty();
    if (type == "set_font" && !font_name && !font_size) return "set_font: skipped (no font_name or font_size)";
    std::optional<std::string> color;
    if (type == "set_style") {
      if (auto c = text_field(op, "color"); c && !c->empty()) {
        std::string hex = *c;
        if (hex.front() == '#') hex.erase(0, 1);
        // Checked before the loop, so a bad colour throws with no run changed yet. An unknown
        // alignment, by contrast, is ignored.
        if (!docx::is_hex_color(hex)) throw std::invalid_argument("color is not a hex RGB value: " + *c);
        color = hex;
      }
    }
    // Word's file format calls justified text "both".
    static const std::map<std::string, std::string> alignments = {
        {"left", "left"}, {"center", "center"}, {"right", "right"}, {"justify", "both"}};
    std::optional<std::string> jc;
    if (auto a = text_field(op, "alignment")) {
      auto it = alignments.find(halvo::text::ascii_lower(*a));
      if (it != alignments.end()) jc = it->second;
    }
    const auto bold = bool_field(op, "bold"), italic = bool_field(op, "italic"), underline = bool_field(op, "underline");
    int n = 0;
    for (xmlNode* p : doc.paragraphs()) {
      if (scoped && docx::text_of(p).find(*match) == std::string::npos) continue;
      if (type == "set_style" && jc) docx::set_alignment(p, *jc);
      for (xmlNode* r : docx::runs(p)) {
        // With a text given, the run itself has to contain it, and then the whole run is
        // formatted, not just the matching words. Alignment goes to the paragraph and needs a
        // match just there.
        if (scoped && docx::run_text(r).find(*match) == std::string::npos) continue;
        ++n;
        if (font_name) docx::set_font(r, *font_name);
        if (font_size) docx::set_size(r, *font_size);
        if (type == "set_style") {
          if (bold) docx::set_bold(r, *bold);
          if (italic) docx::set_italic(r, *italic);
          if (underline) docx::set_underline(r, *underline);
          if (color) docx::set_color(r, *color);
        }
      }
    }
    if (type == "set_font") {
      return "set_font: done (" + std::to_string(n) + " runs " + (scoped ? "matching '" + *match + "'" : "globally") + ")";
    }
    return "set_style: " + std::to_string(n) + " runs styled (" + (scoped ? "matching '" + *match + "'" : "all") + ")";
  }
  if (type == "add_page_break") {
    // The break sits in a run of its own new paragraph, because w:br is valid inside a run and not
    // directly in the body.
    xmlNode* r = doc.add_run(doc.add_paragraph(), "");
    xmlNode* br = doc.make("br");
    xmlAddChild(r, br);
    docx::set_attr(br, "type", "page");
    return "add_page_break: done";
  }
  if (type == "insert_after") {
    const std::string after = text_or(op, "after_text"), text = text_or(op, "text");
    if (after.empty() || text.empty()) return "insert_after: skipped (need after_text and text)";
    for (xmlNode* p : doc.paragraphs()) {
      if (docx::text_of(p).find(after) == std::string::npos) continue;
      xmlNode* fresh = doc.make("p");
      // Placed right behind the first paragraph that matches. It takes neither the style of that
      // paragraph nor the detected body format.
      xmlAddNextSibling(p, fresh);
      doc.add_run(fresh, text);
      return "insert_after: done";
    }
    return "insert_after: text not found";
  }
  if (type == "add_image") {
    const std::string path = text_or(op, "path");
    if (path.empty()) return "add_image: skipped (no path)";
    const auto file = files_.picture(path);
    if (!file) return "add_image: file not found: " + path;
    const double width = number_field(op, "width").value_or(4.0);
    std::string ext;
    // Checks the picture before a paragraph is added, so a refused file leaves the document as it
    // was. It also guarantees w > 0 for the division below.
    const auto [w, h] = picture_size(*file, ext);
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Width is in inches, at 914400 EMU an inch, and the height follows the picture's proportions.
    // The default 4.0 with 800x600 pixels gives cx 3657600 and cy 3657600 * 600 / 800 = 2743200.
    const long long cx = std::llround(width * 914400);
    const long long cy = std::llround(static_cast<double>(cx) * h / w);
    doc.add_picture_run(doc.add_paragraph(), bytes.str(), ext, cx, cy, file->filename().string());
    return "add_image: done (" + file->filename().string() + ")";
  }
  if (type == "add_hyperlink") {
    const std::string url = text_or(op, "url"), text = text_or(op, "text");
    if (url.empty() || text.empty()) return "add_hyperlink: skipped (need url and text)";
    xmlNode* p = doc.add_paragraph();
    xmlNode* link = doc.make("hyperlink");
    xmlAddChild(p, link);
    // The address is kept in the main part's relationships; the element in the text refers to it
    // by id alone.
    const std::string rid = doc.add_hyperlink_relationship(url);
    // The id attribute must be in the relationships namespace, or Word would not connect the link
    // to its address. An existing declaration on the root is reused whatever its prefix; otherwise
    // one is added there.
    xmlNs* r_ns = xmlSearchNsByHref(p->doc, xmlDocGetRootElement(p->doc), xc(docx::kR));
    if (!r_ns) r_ns = xmlNewNs(xmlDocGetRootElement(p->doc), xc(docx::kR), xc("r"));
    xmlSetNsProp(link, r_ns, xc("id"), xc(rid.c_str()));
    xmlNode* run = doc.add_run(link, text);
    if (auto id = doc.style_id("Hyperlink")) docx::set_attr(docx::property(docx::properties(run, true), "rStyle", true), "val", *id);
    // Set directly as well, so the link looks like one even in a document without a Hyperlink
    // style.
    docx::set_color(run, "0563C1");
    docx::set_underline(run, true);
    return "add_hyperlink: done (" + text + ")";
  }
  if (type == "add_list") {
    const auto* items = op.if_contains("items");
    if (!items || !items->is_array() || items->as_array().empty()) return "add_list: skipped (no items)";
    const std::string list_type = text_or(op, "list_type", "bullet");
    // A list_type other than "bullet" gives a numbered list.
    const std::string style = list_type == "bullet" ? "List Bullet" : "List Number";
    for (const auto& item : items->as_array()) styled_paragraph(doc, fmt, cell_text(item), style);
    return "add_list: " + std::to_string(items->as_array().size()) + " items (" + list_type + ")";
  }
  if (type == "add_header_footer") {
    std::vector<std::string> parts;
    for (const auto& [key, footer] : {std::pair<const char*, bool>{"header_text", false}, {"footer_text", true}}) {
      const auto text = text_field(op, key);
      // An empty text counts as not given and leaves the present header or footer alone.
      if (!text || text->empty()) continue;
      xmlNode* p = doc.header_paragraph(footer);
      remove_runs(p);
      docx::set_size(doc.add_run(p, *text), 9);
      parts.push_back(footer ? "footer" : "header");
    }
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    return "add_header_footer: done (" + joined + ")";
  }
  if (type == "edit_paragraph") {
    const auto index = int_field(op, "index");
    if (!index) return "edit_paragraph: skipped (no index)";
    auto ps = doc.paragraphs();
    if (*index < 0 || *index >= static_cast<long long>(ps.size())) {
      return "edit_paragraph: index " + std::to_string(*index) + " out of range (" + std::to_string(ps.size()) + " paragraphs)";
    }
    xmlNode* p = ps[*index];
    // Uses text_field(), so an empty text clears the paragraph while an absent one leaves it
    // unchanged.
    if (auto text = text_field(op, "text")) set_paragraph_text(doc, p, *text);
    if (auto style = text_field(op, "style"); style && !style->empty()) {
      auto id = doc.style_id(*style);
      if (!id) return "edit_paragraph: style '" + *style + "' not found";
      docx::set_paragraph_style(p, *id);
    }
    return "edit_paragraph: done (index " + std::to_string(*index) + ")";
  }
  if (type == "move_paragraph") {
    const auto from = int_field(op, "from_index"), to = int_field(op, "to_index");
    if (!from || !to) return "move_paragraph: skipped (need from_index and to_index)";
    auto ps = doc.paragraphs();
    const long long total = static_cast<long long>(ps.size());
    if (*from < 0 || *from >= total || *to < 0 || *to >= total) {
      return "move_paragraph: out of range (from=" + std::to_string(*from) + ", to=" + std::to_string(*to) +
             ", total=" + std::to_string(total) + ")";
    }
    xmlNode* moving = ps[*from];
    // Unlinking takes the node out of the tree without freeing it, so it can be placed again.
    xmlUnlinkNode(moving);
    ps.erase(ps.begin() + *from);
    // to_index is the position after the move, counted with the paragraph already taken out. In A
    // B C D E, moving 1 to 3 leaves A C D E and puts B before E, giving A C D B E. For the last
    // position the shortened list has no element at that index, so the paragraph goes to the end
    // of the body instead.
    if (*to == total - 1) doc.append_block(moving);
    else xmlAddPrevSibling(ps[*to], moving);
    return "move_paragraph: done (" + std::to_string(*from) + " \xE2\x86\x92 " + std::to_string(*to) + ")";
  }
  if (type == "insert_toc") {
    add_toc_field(doc, doc.add_paragraph());
    return "insert_toc: done (will populate when opened in Word)";
  }
  if (type == "apply_template") {
    const std::string path = text_or(op, "template_path");
    if (path.empty()) return "apply_template: skipped (no template_path)";
    const auto file = files_.template_docx(path);  // a sandbox refusal ends the edit
    std::string ext = file ? halvo::text::ascii_lower(file->extension().string()) : "";
    if (!file || ext != ".docx") return "apply_template: not found or not .docx: " + path;
    try {
      // Opened inside the try, so a damaged template becomes a status text and does not end the
      // edit.
      Document tpl = Document::open(*file);
      auto& tp = tpl.package();
      auto tr = tp.relationship_of_type(tpl.main_part(), rel::type("styles"));
      auto tpart = tr ? tp.target_part(tpl.main_part(), *tr) : std::nullopt;
      if (!tpart || !tp.has(*tpart)) throw std::runtime_error("the template has no styles");
      // Parsed into a tree of its own, which can be moved into the other package and outlive the
      // template. It happens before the target document is touched, so a template that fails to
      // parse changes nothing.
      XmlDoc styles = parse_part(tp.bytes(*tpart), *tpart);
      auto& pkg = doc.package();
      auto r = pkg.relationship_of_type(doc.main_part(), rel::type("styles"));
      std::string part = r ? pkg.target_part(doc.main_part(), *r).value_or("word/styles.xml") : "word/styles.xml";
      // A document without a styles part gets the relationship first, since Word finds the part
      // through it. The target is relative to the main part's folder.
      if (!r) pkg.add_relationship(doc.main_part(), rel::type("styles"), "styles.xml");
      // Replaces the whole styles part. Numbering is not copied, so list styles from the template
      // refer to the numbering ids of this document. The body format detected at construction
      // stays in use.
      pkg.set_xml(part, std::move(styles));
      pkg.set_override_type(part, "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml");
      return "apply_template: styles copied from template";
    } catch (const std::exception& e) {
      return std::string("apply_template: error \xE2\x80\x94 ") + e.what();
    }
  }
  // An unknown type is reported and not thrown, so the caller can go on with further operations.
  return "unknown operation: " + type;
}

}  // namespace vexo::office
