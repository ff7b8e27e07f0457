/*
 * Turns Markdown text into a Word document in one pass over its lines. A template or blank
 * document first gets its page setup, header, footer and Normal style from a preset; then each
 * recognised line is appended as a block of its own. Table rows and fenced code are held back
 * instead: rows until a line of another kind arrives, code until the fence closes or the input
 * ends. Builder carries the numbering state from line to line and splits text into formatted runs.
 * The output path is used only in the last step, so an exception before it leaves no file written
 * here.
 */
#include "vexo/skills/office/markdown_docx.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "text/text.h"
#include "vexo/skills/office/docx.h"

namespace vexo::office {

namespace {

using docx::Document;

// Built once, on the first call, and kept for the life of the program. The initialisers are
// positional, so their values must follow the field order of DocxPreset. The "default" entry has
// to exist, because docx_preset falls back to it with at().
const std::map<std::string, DocxPreset>& presets() {
  static const std::map<std::string, DocxPreset> table = [] {
    std::map<std::string, DocxPreset> t;
    t["default"] = {"Calibri", 11, {22, 16, 13, 11}, "333333", "222222", {1.0, 1.0, 1.0, 1.0}, 1.15, 8, {24, 18, 12, 8}, {6, 4, 4, 2}};
    t["formal"] = {"Times New Roman", 12, {24, 18, 14, 12}, "1a1a1a", "1a1a1a", {1.25, 1.25, 1.0, 1.0}, 1.5, 10, {28, 22, 14, 10}, {8, 6, 4, 2}};
    t["minimal"] = {"Helvetica", 10, {20, 15, 12, 10}, "444444", "444444", {0.75, 0.75, 0.75, 0.75}, 1.15, 6, {18, 14, 10, 6}, {4, 3, 2, 2}};
    t["report"] = {"Calibri", 11, {24, 18, 14, 12}, "003366", "222222", {1.0, 1.0, 1.25, 1.25}, 1.15, 8, {28, 20, 14, 10}, {8, 6, 4, 2}};
    t["letter"] = {"Georgia", 12, {20, 16, 13, 12}, "222222", "222222", {1.0, 1.0, 1.0, 1.0}, 1.5, 10, {24, 18, 12, 8}, {6, 4, 4, 2}};
    t["memo"] = {"Arial", 11, {18, 14, 12, 11}, "333333", "333333", {1.0, 1.0, 0.75, 0.75}, 1.15, 6, {20, 14, 10, 6}, {4, 3, 2, 2}};
    // Copies, so "minimal" must be filled in above; operator[] would otherwise insert an empty
    // preset and copy that.
    t["invoice"] = t["minimal"];
    t["resume"] = t["minimal"];
    return t;
  }();
  return table;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The whole text as a number (leading and trailing blanks allowed), or nothing.
std::optional<double> number(std::string_view s) {
  s = halvo::text::trim(s);
  if (s.empty()) return std::nullopt;
  // from_chars accepts a leading minus but not a plus, so the plus is taken off here.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: "12abc" stops at "a" and gives nothing. Texts such as
  // "inf" and "nan" parse but are turned away by isfinite.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The state that outlives a single line. Both references must stay valid while the builder is
// used. The style ids are empty when the document lacks the list styles; number_id stays 0 until a
// numbered item obtains one, and is shared by the items of a run.
struct Builder {
  Document& doc;
  const DocxPreset& preset;
  std::optional<std::string> number_style;
  std::optional<std::string> bullet_style;
  bool in_number_run = false;
  int number_id = 0;

  void body_format(xmlNode* run) {
    docx::set_font(run, preset.font);
    docx::set_size(run, preset.body_size);
    docx::set_color(run, preset.body_color);
  }

  void code_format(xmlNode* run) {
    docx::set_font(run, "Courier New");
    // One point below the body size, so 11 pt body text gets 10 pt code.
    docx::set_size(run, preset.body_size - 1);
  }

  // Bold "**…**", italic "*…*", code "`…`", plain stretches; a marker that never closes is
  // kept as text.
  void inline_runs(xmlNode* p, std::string_view text, bool italic_all = false) {
    std::size_t i = 0;
    std::string plain;
    // Plain characters collect here and become one run. It must be called before a formatted run
    // is added, or the runs would stand in a different order from the text.
    const auto flush_plain = [&] {
      if (plain.empty()) return;
      xmlNode* r = doc.add_run(p, plain);
      body_format(r);
      if (italic_all) docx::set_italic(r, true);
      plain.clear();
    };
    while (i < text.size()) {
      if (text.compare(i, 2, "**") == 0) {
        // Searching from i + 3 demands at least one character between the markers. For "**a**" the
        // close is found at 3, the run holds "a" and i moves to 5, while "****" stays plain text.
        // The inner text is added as it is, so markers nested inside bold are not interpreted.
        const auto close = text.find("**", i + 3);
        if (close != std::string_view::npos) {
          flush_plain();
          xmlNode* r = doc.add_run(p, text.substr(i + 2, close - i - 2));
          body_format(r);
          docx::set_bold(r, true);
          if (italic_all) docx::set_italic(r, true);
          i = close + 2;
          continue;
        }
      }
      if (text[i] == '*') {
        const auto close = text.find('*', i + 2);
        // text[i + 1] is read only after a closing star was found at i + 2 or later, which keeps
        // the index in range. The test leaves an unclosed "**" to the plain path one star at a
        // time: "**a*" becomes a plain "*" and an italic "a".
        if (close != std::string_view::npos && text[i + 1] != '*') {
          flush_plain();
          xmlNode* r = doc.add_run(p, text.substr(i + 1, close - i - 1));
          body_format(r);
          docx::set_italic(r, true);
          i = close + 1;
          continue;
        }
      }
      if (text[i] == '`') {
        const auto close = text.find('`', i + 2);
        if (close != std::string_view::npos) {
          flush_plain();
          xmlNode* r = doc.add_run(p, text.substr(i + 1, close - i - 1));
          code_format(r);
          if (italic_all) docx::set_italic(r, true);
          i = close + 1;
          continue;
        }
      }
      plain += text[i++];
    }
    flush_plain();
  }

  // Writes the collected rows as one table and empties the list for the next. Rows whose cells
  // hold nothing but dashes and colons are dropped first, which removes the Markdown separator
  // line; a row of empty cells meets the same test and goes too. With no rows left it does
  // nothing, so callers need not check whether a table is pending.
  void flush_table(std::vector<std::vector<std::string>>& rows) {
    std::erase_if(rows, [](const std::vector<std::string>& row) {
      return std::all_of(row.begin(), row.end(), [](const std::string& c) {
        return c.find_first_not_of("-:") == std::string::npos;
      });
    });
    if (rows.empty()) return;
    std::size_t cols = 0;
    // The widest row sets the column count; add_grid_table fills shorter rows up with empty cells.
    for (const auto& r : rows) cols = std::max(cols, r.size());
    add_grid_table(doc, rows, cols, true, &preset);
    rows.clear();
  }
};

}  // namespace

// Attaches the table to the body first and then fills it in the order WordprocessingML expects:
// properties, column grid, rows. Rows shorter than `cols` end in empty cells, and cells beyond
// `cols` are not written.
void add_grid_table(Document& doc, const std::vector<std::vector<std::string>>& rows, std::size_t cols,
                    bool bold_header, const DocxPreset* preset) {
  xmlNode* tbl = doc.append_block(doc.make("tbl"));
  xmlNode* pr = docx::properties(tbl, true);
  // Styles are referenced by id, not by display name, hence the lookup. Without such a style the
  // table simply carries no style reference.
  if (auto id = doc.style_id("Table Grid")) docx::set_attr(docx::property(pr, "tblStyle", true), "val", *id);
  xmlNode* w = docx::property(pr, "tblW", true);
  docx::set_attr(w, "w", "0");
  docx::set_attr(w, "type", "auto");
  docx::set_attr(docx::property(pr, "tblLook", true), "val", "04A0");
  xmlNode* grid = doc.make("tblGrid");
  xmlAddChild(tbl, grid);
  // Widths are in twips, twentieths of a point. Four columns get 2250 each, and seven get 1285
  // because the division drops the remainder. Zero columns must not reach the division.
  const int col_width = cols ? static_cast<int>(9000 / cols) : 9000;
  for (std::size_t c = 0; c < cols; ++c) {
    xmlNode* gc = doc.make("gridCol");
    docx::set_attr(gc, "w", std::to_string(col_width));
    xmlAddChild(grid, gc);
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    xmlNode* tr = doc.make("tr");
    xmlAddChild(tbl, tr);
    for (std::size_t c = 0; c < cols; ++c) {
      xmlNode* tc = doc.make("tc");
      xmlAddChild(tr, tc);
      xmlNode* tcw = docx::property(docx::properties(tc, true), "tcW", true);
      docx::set_attr(tcw, "w", std::to_string(col_width));
      docx::set_attr(tcw, "type", "dxa");
      // A Word table cell must contain a paragraph, so one is made even where there is no text to
      // put in it.
      xmlNode* p = doc.make("p");
      xmlAddChild(tc, p);
      if (c < rows[r].size() && !rows[r][c].empty()) {
        xmlNode* run = doc.add_run(p, rows[r][c]);
        if (r == 0 && bold_header) {
          docx::set_bold(run, true);
          // Only header cells get the preset's font directly; the other cells take theirs from the
          // document's styles.
          if (preset) {
            docx::set_font(run, preset->font);
            docx::set_size(run, preset->body_size);
          }
        }
      }
    }
  }
}

// The name must match exactly, including case. The reference points into the static table, so it
// can be kept, as Builder does.
const DocxPreset& docx_preset(const std::string& style) {
  auto it = presets().find(style);
  return it == presets().end() ? presets().at("default") : it->second;
}

double parse_margin(const std::string& text, double fallback) {
  const std::string t = halvo::text::ascii_lower(halvo::text::trim(text));
  // The unit is cut off and the rest must be a number. "2.54cm" gives 1.0, and "20 mm" works
  // because number() trims the blank left before the unit. A unit on its own throws, since nothing
  // remains to parse.
  const auto with_unit = [&](std::size_t len, double divisor) {
    auto v = number(std::string_view(t).substr(0, t.size() - len));
    if (!v) throw std::invalid_argument("could not convert string to float: '" + t.substr(0, t.size() - len) + "'");
    return *v / divisor;
  };
  if (ends_with(t, "mm")) return with_unit(2, 25.4);
  if (ends_with(t, "in")) return with_unit(2, 1.0);
  if (ends_with(t, "cm")) return with_unit(2, 2.54);
  auto v = number(t);
  return v ? *v / 25.4 : fallback;
}

namespace {

// Rewrites the Normal style itself, so that text without direct formatting, such as the body cells
// of a table, follows the preset as well. A document without a styles part is left as it is.
void set_normal_style(Document& doc, const DocxPreset& preset) {
  auto& pkg = doc.package();
  auto r = pkg.relationship_of_type(doc.main_part(), rel::type("styles"));
  auto part = r ? pkg.target_part(doc.main_part(), *r) : std::nullopt;
  if (!part || !pkg.has(*part)) return;
  auto id = doc.style_id("Normal");
  for (xmlNode* s : docx::children(xmlDocGetRootElement(pkg.xml(*part)), "style")) {
    if (docx::attr(s, "styleId") != id.value_or("Normal")) continue;
    // A style's own pPr and rPr follow its name and links; keep them in that order.
    xmlNode* ppr = docx::first_child(s, "pPr");
    if (!ppr) {
      ppr = docx::make_element(s, "pPr");
      xmlAddChild(s, ppr);
    }
    xmlNode* rpr = docx::first_child(s, "rPr");
    if (!rpr) {
      rpr = docx::make_element(s, "rPr");
      xmlAddChild(s, rpr);
    }
    xmlNode* sp = docx::property(ppr, "spacing", true);
    docx::set_attr(sp, "before", "0");
    // Paragraph spacing is in twips, so 8 pt becomes 160. With lineRule "auto" the line value
    // counts in 240ths of a single line: 1.5 gives 360, 1.15 gives 276. The added 0.5 rounds to
    // the nearest whole number where the cast alone would cut down.
    docx::set_attr(sp, "after", std::to_string(static_cast<long>(preset.space_after * 20)));
    docx::set_attr(sp, "line", std::to_string(static_cast<long>(preset.line_spacing * 240 + 0.5)));
    docx::set_attr(sp, "lineRule", "auto");
    xmlNode* f = docx::property(rpr, "rFonts", true);
    for (const char* a : {"ascii", "hAnsi", "eastAsia", "cs"}) docx::set_attr(f, a, preset.font);
    if (docx::is_hex_color(preset.body_color)) docx::set_attr(docx::property(rpr, "color", true), "val", preset.body_color);
    // Font sizes are stored in half points, so 11 pt is written as 22. The value goes in twice
    // because complex scripts read szCs rather than sz.
    const std::string half = std::to_string(static_cast<long>(preset.body_size * 2));
    docx::set_attr(docx::property(rpr, "sz", true), "val", half);
    docx::set_attr(docx::property(rpr, "szCs", true), "val", half);
    pkg.touch(*part);
  }
}

// The first section of the document: the first paragraph-held section properties, else the
// body's own.
xmlNode* first_section(Document& doc) {
  // Word stores the properties of each section except the last inside that section's final
  // paragraph. The first ones met in document order therefore belong to the first section, and a
  // document with a single section has only the body's own.
  for (xmlNode* p : doc.paragraphs()) {
    if (xmlNode* ppr = docx::properties(p, false)) {
      if (xmlNode* s = docx::first_child(ppr, "sectPr")) return s;
    }
  }
  return doc.section();
}

// Sizes are in twips: letter is 8.5 by 11 inches, or 12240 by 15840. Unknown size names keep A4,
// and any orientation other than "landscape" counts as portrait. Existing size and margin values
// of the section are overwritten.
void page_setup(Document& doc, const DocxPreset& preset, const PageArgs& page) {
  xmlNode* sect = first_section(doc);
  long w = 11906, h = 16838;  // A4
  if (page.page_size == "letter") w = 12240, h = 15840;
  else if (page.page_size == "legal") w = 12240, h = 20160;
  const bool landscape = page.orientation == "landscape";
  if (landscape) std::swap(w, h);
  xmlNode* sz = docx::property(sect, "pgSz", true);
  docx::set_attr(sz, "w", std::to_string(w));
  docx::set_attr(sz, "h", std::to_string(h));
  docx::set_attr(sz, "orient", landscape ? "landscape" : "portrait");
  double m[4] = {preset.margins[0], preset.margins[1], preset.margins[2], preset.margins[3]};
  if (page.margins) {
    static const char* sides[4] = {"top", "bottom", "left", "right"};
    for (int i = 0; i < 4; ++i) {
      auto it = page.margins->find(sides[i]);
      // Sides missing from the map keep the preset margin, as does a text that is no number. A bad
      // number in front of a unit throws out of page_setup, before any content is added.
      if (it != page.margins->end()) m[i] = parse_margin(it->second, preset.margins[i]);
    }
  }
  xmlNode* mar = docx::property(sect, "pgMar", true);
  docx::set_attr(mar, "top", std::to_string(std::lround(m[0] * docx::kTwipsPerInch)));
  docx::set_attr(mar, "bottom", std::to_string(std::lround(m[1] * docx::kTwipsPerInch)));
  docx::set_attr(mar, "left", std::to_string(std::lround(m[2] * docx::kTwipsPerInch)));
  docx::set_attr(mar, "right", std::to_string(std::lround(m[3] * docx::kTwipsPerInch)));
  // Filled in only where absent, so a template keeps its own distances. 720 twips is half an inch.
  if (docx::attr(mar, "header").empty()) docx::set_attr(mar, "header", "720");
  if (docx::attr(mar, "footer").empty()) docx::set_attr(mar, "footer", "720");
  if (docx::attr(mar, "gutter").empty()) docx::set_attr(mar, "gutter", "0");
}

void header_footer(Document& doc, const DocxPreset& preset, const std::string& text, bool footer) {
  xmlNode* p = doc.header_paragraph(footer);
  for (xmlNode* r : docx::runs(p)) {
    // Existing runs go first, so the new text replaces a template's header or footer text.
    // Unlinking must come before freeing, because xmlFreeNode does not detach the node and the
    // paragraph would keep a pointer to freed memory.
    xmlUnlinkNode(r);
    xmlFreeNode(r);
  }
  xmlNode* r = doc.add_run(p, text);
  docx::set_size(r, 9);
  docx::set_font(r, preset.font);
}

std::optional<int> heading_level(std::string_view t, std::string_view& text) {
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  // Five or more hashes are no heading here, and blank space must follow the hashes. "## Plan"
  // gives 2 and "Plan"; "#Plan" falls through to an ordinary paragraph.
  if (n == 0 || n > 4 || n >= t.size() || !std::isspace(static_cast<unsigned char>(t[n]))) return std::nullopt;
  text = halvo::text::trim(t.substr(n));
  if (text.empty()) return std::nullopt;
  return static_cast<int>(n);
}

// Recognises a list item and hands back its text without the marker. The blank required after the
// marker keeps "1.5 kg" from being a numbered item and "**bold** word" from being a bullet. `text`
// is meaningful only when the result is true.
bool is_item(std::string_view t, std::string_view& text, bool numbered) {
  std::size_t n = 0;
  if (numbered) {
    while (n < t.size() && std::isdigit(static_cast<unsigned char>(t[n]))) ++n;
    if (n == 0 || n >= t.size() || (t[n] != '.' && t[n] != ')')) return false;
    ++n;
  } else {
    if (t.empty() || (t[0] != '-' && t[0] != '*' && t[0] != '+')) return false;
    n = 1;
  }
  if (n >= t.size() || !std::isspace(static_cast<unsigned char>(t[n]))) return false;
  text = halvo::text::trim(t.substr(n));
  return !text.empty();
}

}  // namespace

// A complex field is spread over separate runs: begin mark, instruction, end mark. As no result is
// stored, the list appears only once Word updates the field.
void add_toc_field(Document& doc, xmlNode* p) {
  xmlNode* begin = doc.add_run(p, "");
  xmlNode* fc = doc.make("fldChar");
  docx::set_attr(fc, "fldCharType", "begin");
  xmlAddChild(begin, fc);
  xmlNode* instr_run = doc.add_run(p, "");
  xmlNode* instr = doc.make("instrText");
  xmlNodeAddContent(instr, reinterpret_cast<const xmlChar*>(" TOC \\o \"1-3\" \\h \\z \\u "));
  // Keeps the blanks around the instruction from being dropped as insignificant white space.
  xmlNodeSetSpacePreserve(instr, 1);
  xmlAddChild(instr_run, instr);
  xmlNode* end = doc.add_run(p, "");
  xmlNode* fe = doc.make("fldChar");
  docx::set_attr(fe, "fldCharType", "end");
  xmlAddChild(end, fe);
}

void add_rule_paragraph(Document& doc) {
  xmlNode* p = doc.add_paragraph();
  xmlNode* ppr = docx::properties(p, true);
  xmlNode* bdr = docx::property(ppr, "pBdr", true);
  xmlNode* bottom = doc.make("bottom");
  xmlAddChild(bdr, bottom);
  docx::set_attr(bottom, "val", "single");
  // Border widths count in eighths of a point, so 6 is 0.75 pt.
  docx::set_attr(bottom, "sz", "6");
  docx::set_attr(bottom, "space", "1");
  docx::set_attr(bottom, "color", "CCCCCC");
  docx::set_spacing(p, -1, 6);
}

void markdown_to_docx(const std::string& markdown, const std::string& style, const std::filesystem::path& output,
                      const std::optional<std::filesystem::path>& template_docx, const PageArgs& page) {
  const DocxPreset& preset = docx_preset(style);
  Document doc = template_docx ? Document::open(*template_docx) : Document::blank();
  page_setup(doc, preset, page);
  if (page.header) header_footer(doc, preset, *page.header, false);
  if (page.footer) header_footer(doc, preset, *page.footer, true);
  set_normal_style(doc, preset);

  Builder b{doc, preset, doc.style_id("List Number"), doc.style_id("List Bullet")};
  std::vector<std::vector<std::string>> table;
  // Having a value means that a fence is open, even while no code line has been collected yet.
  std::optional<std::vector<std::string>> code;  // open code block
  // The whole block becomes one paragraph with a single run, its lines joined by newlines. Call it
  // only while `code` has a value.
  const auto code_paragraph = [&] {
    xmlNode* p = doc.add_paragraph();
    std::string joined;
    for (std::size_t i = 0; i < code->size(); ++i) joined += (i ? "\n" : "") + (*code)[i];
    b.code_format(doc.add_run(p, joined));
  };

  std::size_t start = 0;
  // The comparison includes the end position, so text after the last newline is handled like any
  // other line. Empty input, or input ending in a newline, yields one more blank line, which adds
  // no block.
  while (start <= markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string::npos) end = markdown.size();
    const std::string_view line = std::string_view(markdown).substr(start, end - start);
    start = end + 1;
    const std::string_view t = halvo::text::trim(line);
    const bool numbered_line = [&] {
      std::string_view dummy;
      return is_item(t, dummy, true);
    }();
    // A non-blank line of another kind ends the numbered run, while blank lines and lines inside a
    // code block do not. "1. a", blank, "2. b" is thus one list, but a paragraph between the two
    // makes the second item start a new one.
    if (!t.empty() && !numbered_line && !code) b.in_number_run = false;

    // Fences are tested before everything else, so that code containing "#" or "|" is not taken
    // for a heading or a table. Whatever follows the backticks on the fence line is ignored.
    if (t.starts_with("```")) {
      if (code) {
        code_paragraph();
        code.reset();
      } else {
        // A pending table has to be written now, or it would end up after the code block.
        b.flush_table(table);
        code.emplace();
      }
      continue;
    }
    if (code) {
      // Code keeps the untrimmed line for its indentation, so the "\r" of a CRLF line ending has
      // to be removed by hand.
      std::string kept(line);
      if (!kept.empty() && kept.back() == '\r') kept.pop_back();
      code->push_back(std::move(kept));
      continue;
    }
    // The length test stops a lone "|" from counting as both the opening and the closing bar. "| a
    // | b |" gives the cells "a" and "b".
    if (t.size() >= 2 && t.front() == '|' && t.back() == '|') {
      std::vector<std::string> cells;
      const std::string_view inner = t.substr(1, t.size() - 2);
      std::size_t i = 0;
      while (true) {
        const std::size_t bar = inner.find('|', i);
        cells.emplace_back(halvo::text::trim(inner.substr(i, bar == std::string_view::npos ? std::string_view::npos : bar - i)));
        if (bar == std::string_view::npos) break;
        i = bar + 1;
      }
      table.push_back(std::move(cells));
      continue;
    }
    // Any line that gets here ends the table, blank ones included, so two tables with a blank line
    // between them stay separate.
    b.flush_table(table);
    if (t.empty()) continue;
    if (halvo::text::ascii_lower(t) == "[toc]") {
      add_toc_field(doc, doc.add_paragraph());
      continue;
    }
    std::string_view text;
    if (auto level = heading_level(t, text)) {
      auto id = doc.style_id("Heading " + std::to_string(*level));
      // Without the heading style the paragraph has no style id, but the direct formatting below
      // still gives it the look of a heading. The text is one run, so inline markers in headings
      // are not interpreted.
      xmlNode* p = doc.add_paragraph(id.value_or(""));
      xmlNode* r = doc.add_run(p, text);
      docx::set_font(r, preset.font);
      docx::set_size(r, preset.heading_sizes[*level - 1]);
      docx::set_color(r, preset.heading_color);
      docx::set_spacing(p, preset.heading_before[*level - 1], preset.heading_after[*level - 1]);
      continue;
    }
    if (t == "---" || t == "***" || t == "___") {
      add_rule_paragraph(doc);
      continue;
    }
    if (is_item(t, text, false)) {
      b.inline_runs(doc.add_paragraph(b.bullet_style.value_or("")), text);
      continue;
    }
    if (is_item(t, text, true)) {
      xmlNode* p = doc.add_paragraph(b.number_style.value_or(""));
      // The first item of a run obtains the numbering id and the following items reuse it, which
      // makes them one list.
      if (!b.in_number_run && b.number_style) b.number_id = doc.restart_numbering(*b.number_style);
      b.in_number_run = true;
      // An id of 0 means "no numbering" in WordprocessingML, so it is not written. ilvl has to
      // come before numId.
      if (b.number_id > 0) {
        xmlNode* num = docx::property(docx::properties(p, true), "numPr", true);
        xmlNode* ilvl = doc.make("ilvl");
        docx::set_attr(ilvl, "val", "0");
        xmlAddChild(num, ilvl);
        xmlNode* nid = doc.make("numId");
        docx::set_attr(nid, "val", std::to_string(b.number_id));
        xmlAddChild(num, nid);
      }
      b.inline_runs(p, text);
      continue;
    }
    if (t.front() == '>') {
      std::size_t k = 0;
      while (k < t.size() && (t[k] == '>' || t[k] == ' ')) ++k;
      xmlNode* p = doc.add_paragraph();
      xmlNode* ind = docx::property(docx::properties(p, true), "ind", true);
      docx::set_attr(ind, "left", "720");
      b.inline_runs(p, halvo::text::trim(t.substr(k)), true);
      continue;
    }
    // Every remaining line becomes a paragraph of its own; neighbouring lines are not joined.
    b.inline_runs(doc.add_paragraph(), t);
  }
  // Input may end inside a table or an unclosed fence, and both are still written. They cannot
  // both be pending, because opening a fence writes the table out.
  b.flush_table(table);
  if (code) code_paragraph();
  doc.save(output);
}

}  // namespace vexo::office
