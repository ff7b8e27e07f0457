/*
 * Renders Markdown through cmark-gfm and builds a complete HTML page meant for paged output.
 * markdown_to_html writes an @page rule from the size, margins, header and footer, adds the CSS of
 * a named template, and puts in the rendered body. On the way, markdown_fragment gives headings
 * ids and fills in the table of contents, and wrap_sections groups the lines under each h2 or h3
 * so that a page break avoids splitting them. page_box works out the printable area in CSS pixels
 * from the same settings. Margin texts given by the caller pass through one parser, which throws
 * on anything it does not accept.
 */
#include "vexo/skills/office/markdown_html.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "text/text.h"
#include "vexo/utils/html_escape.h"

namespace vexo::office {

namespace {

// Style sheets by template name, copied as they stand into the page's style element. The "default"
// entry has to exist, because template_css falls back to it with at().
const std::map<std::string, std::string>& templates() {
  static const std::map<std::string, std::string> table = {
    {"default", R"CSS(body { font-family: Helvetica, Arial, sans-serif; color: #222; line-height: 1.6; font-size: 12px; }
h1 { font-size: 24px; border-bottom: 2px solid #333; padding-bottom: 6px; margin-bottom: 16px; }
h2 { font-size: 18px; margin-top: 28px; margin-bottom: 8px; }
h3 { font-size: 15px; margin-top: 20px; margin-bottom: 6px; }
p { margin: 8px 0; }
table { width: 100%; margin: 12px 0; }
th, td { border: 1px solid #ccc; padding: 6px 10px; text-align: left; }
th { background: #f5f5f5; font-weight: bold; }
code { background: #f0f0f0; padding: 1px 4px; font-family: Courier, monospace; font-size: 11px; }
pre { background: #f0f0f0; padding: 12px; font-family: Courier, monospace; font-size: 11px; }
blockquote { border-left: 3px solid #ccc; margin-left: 0; padding-left: 12px; color: #555; }
ul, ol { margin: 8px 0; padding-left: 24px; }
li { margin: 4px 0; }
hr { border: none; border-top: 1px solid #ccc; margin: 20px 0; })CSS"},
    {"formal", R"CSS(body { font-family: Times, 'Times New Roman', serif; color: #111; line-height: 1.8; font-size: 12px; }
h1 { font-size: 22px; text-align: center; margin-bottom: 6px; }
h2 { font-size: 17px; margin-top: 30px; border-bottom: 1px solid #999; padding-bottom: 4px; }
h3 { font-size: 14px; margin-top: 24px; }
p { text-align: justify; margin: 8px 0; }
table { width: 100%; margin: 12px 0; }
th, td { border: 1px solid #999; padding: 6px 10px; }
th { background: #eee; font-weight: bold; }
blockquote { border-left: 3px solid #999; padding-left: 12px; color: #444; })CSS"},
    {"minimal", R"CSS(body { font-family: Helvetica, Arial, sans-serif; color: #333; line-height: 1.7; font-size: 13px; }
h1 { font-size: 20px; font-weight: bold; }
h2 { font-size: 17px; font-weight: bold; margin-top: 28px; }
h3 { font-size: 14px; margin-top: 20px; }
p { margin: 6px 0; }
table { width: 100%; margin: 12px 0; }
th, td { border: 1px solid #ddd; padding: 6px; }
th { background: #fafafa; })CSS"},
    {"invoice", R"CSS(body { font-family: Helvetica, Arial, sans-serif; color: #222; line-height: 1.5; font-size: 11px; }
h1 { font-size: 28px; color: #2c3e50; margin-bottom: 4px; }
h2 { font-size: 16px; color: #2c3e50; margin-top: 24px; border-bottom: 2px solid #2c3e50; padding-bottom: 4px; }
table { width: 100%; margin: 12px 0; }
th { background: #2c3e50; color: white; padding: 8px 10px; text-align: left; }
td { border-bottom: 1px solid #ddd; padding: 6px 10px; })CSS"},
    {"resume", R"CSS(body { font-family: Helvetica, Arial, sans-serif; color: #333; line-height: 1.5; font-size: 11px; }
h1 { font-size: 24px; color: #1a1a1a; margin-bottom: 2px; text-align: center; }
h2 { font-size: 14px; color: #2c3e50; text-transform: uppercase; letter-spacing: 1px; border-bottom: 2px solid #2c3e50; padding-bottom: 4px; margin-top: 20px; }
h3 { font-size: 12px; margin-top: 10px; margin-bottom: 2px; }
p { margin: 3px 0; }
ul { margin: 4px 0; padding-left: 18px; }
li { margin: 2px 0; }
table { width: 100%; margin: 6px 0; }
th, td { padding: 3px 6px; text-align: left; })CSS"},
    {"letter", R"CSS(body { font-family: Times, 'Times New Roman', serif; color: #111; line-height: 1.8; font-size: 12px; }
h1 { font-size: 16px; text-align: right; margin-bottom: 30px; }
h2 { font-size: 14px; margin-top: 24px; }
p { margin: 10px 0; text-align: justify; })CSS"},
    {"report", R"CSS(body { font-family: Helvetica, Arial, sans-serif; color: #222; line-height: 1.7; font-size: 12px; }
h1 { font-size: 26px; color: #1a365d; border-bottom: 3px solid #1a365d; padding-bottom: 8px; }
h2 { font-size: 19px; color: #2d3748; margin-top: 30px; border-bottom: 1px solid #cbd5e0; padding-bottom: 4px; }
h3 { font-size: 15px; color: #4a5568; margin-top: 20px; }
p { margin: 8px 0; }
table { width: 100%; margin: 12px 0; }
th { background: #1a365d; color: white; padding: 8px 10px; text-align: left; }
td { border: 1px solid #e2e8f0; padding: 6px 10px; }
blockquote { background: #ebf8ff; border-left: 4px solid #3182ce; padding: 10px 14px; margin: 12px 0; }
code { background: #edf2f7; padding: 1px 4px; font-family: Courier, monospace; font-size: 11px; })CSS"},
    {"memo", R"CSS(body { font-family: Helvetica, Arial, sans-serif; color: #222; line-height: 1.6; font-size: 12px; }
h1 { font-size: 20px; text-align: center; text-transform: uppercase; letter-spacing: 2px; border-top: 3px solid #333; border-bottom: 3px solid #333; padding: 8px 0; margin-bottom: 20px; }
h2 { font-size: 15px; margin-top: 20px; }
table { width: 100%; margin: 10px 0; }
th, td { border: 1px solid #ccc; padding: 6px 10px; text-align: left; }
th { background: #f0f0f0; })CSS"},
  };
  return table;
}

// Freeing the root node frees the whole tree below it, so one owner for the document node is
// enough.
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

// Collects the visible text below a node without its markup: "A *b* `c`" gives "A b c". Line
// breaks become a blank so that words on either side do not run together; raw inline HTML is left
// out.
std::string node_text(cmark_node* node) {
  std::string out;
  cmark_iter* it = cmark_iter_new(node);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    // Container nodes are reported on entering and on leaving; only the first event counts here.
    if (ev != CMARK_EVENT_ENTER) continue;
    const auto type = cmark_node_get_type(n);
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
      if (const char* lit = cmark_node_get_literal(n)) out += lit;
    } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
      out += ' ';
    }
  }
  cmark_iter_free(it);
  return out;
}

// Lower-case ASCII letters and digits kept, every other run made one "-"; non-ASCII letters
// stay as they are.
std::string slug(const std::string& text) {
  std::string out;
  bool dash = false;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80 || c == '_') {
      // The dash is held back until another kept character follows, so none appears at either end:
      // " Hello, World! " becomes "hello-world". Underscores are kept too. A text with nothing to
      // keep, such as "!!!", becomes "section".
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += static_cast<char>(std::tolower(c));
    } else {
      dash = true;
    }
  }
  return out.empty() ? "section" : out;
}

// One line of the table of contents. The text is plain and still unescaped; toc_html escapes it.
struct Heading {
  int level;
  std::string id;
  std::string text;
};

// Builds nested lists from the flat sequence of headings. The last item is left open after each
// step, so that a deeper heading can place its list inside it. Levels 1, 2, 1 open a list, open a
// second one inside the first item, then close the inner list and that item before the third
// entry. A jump from 1 to 3 opens only one list.
std::string toc_html(const std::vector<Heading>& headings) {
  if (headings.empty()) return "<div class=\"toc\"></div>\n";
  std::string out = "<div class=\"toc\">\n";
  std::vector<int> open;  // levels of the open lists
  for (const auto& h : headings) {
    if (open.empty() || h.level > open.back()) {
      out += "<ul>\n";
      open.push_back(h.level);
    } else {
      out += "</li>\n";
      // The outermost list stays open until the end, so a document that starts at level 2 and then
      // goes to level 1 continues in the same list.
      while (open.size() > 1 && h.level < open.back()) {
        out += "</ul>\n</li>\n";
        open.pop_back();
      }
    }
    // slug leaves no character in the id that HTML would need escaped, so only the text goes
    // through html_escape.
    out += "<li><a href=\"#" + h.id + "\">" + utils::html_escape(h.text) + "</a>";
  }
  out += "</li>\n";
  while (!open.empty()) {
    out += "</ul>\n";
    open.pop_back();
    if (!open.empty()) out += "</li>\n";
  }
  return out + "</div>\n";
}

// Puts ready-made HTML in place of a node. The old node is freed, so callers must have read what
// they need from it and must not use the pointer again. The block is printed unchanged only under
// CMARK_OPT_UNSAFE; without that option cmark drops raw HTML.
void replace_with_html(cmark_node* node, const std::string& html) {
  cmark_node* block = cmark_node_new(CMARK_NODE_HTML_BLOCK);
  cmark_node_set_literal(block, html.c_str());
  cmark_node_replace(node, block);
  cmark_node_free(node);
}

// Reads the number at the start and reports its length in `used`, which is set only on success.
// "2.5cm" gives 2.5 and 3. "1em" gives 1 and 1, since an "e" without digits after it is not taken
// as an exponent.
std::optional<double> leading_number(std::string_view s, std::size_t& used) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  used = static_cast<std::size_t>(end - s.data());
  return v;
}

// CSS px in one unit.
double unit_px(std::string_view unit) {
  // CSS fixes an inch at 96 px, and the absolute units follow from that. An em is counted as 16 px
  // whatever font size the template sets.
  if (unit == "mm") return 96 / 25.4;
  if (unit == "cm") return 96 / 2.54;
  if (unit == "in") return 96;
  if (unit == "pt") return 96.0 / 72;
  if (unit == "pc") return 16;
  if (unit == "em") return 16;
  return 1;  // px
}

// Quotes a text as a CSS string. Angle brackets are escaped as well, so that "</style>" in a
// header cannot close the style element.
std::string css_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>') {
      char buf[8];
      // The blank after the hex digits ends the escape and is not shown. Without it the "a" of
      // "<a" would be read as another digit; with it the result is "\3c a".
      std::snprintf(buf, sizeof buf, "\\%x ", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A margin that passed parsing: a finite value that is not negative, with one of the seven
// accepted units in lower case.
struct ParsedMargin {
  double value;
  std::string unit;
};

// The unit must follow the number directly, so "2.5cm" passes and "2.5 cm" throws. A bare "20"
// means 20 mm. Empty, negative and unknown input throws with the original text in the message.
ParsedMargin parse_css_margin(const std::string& text) {
  const std::string t = halvo::text::ascii_lower(halvo::text::trim(text));
  std::size_t used = 0;
  auto v = leading_number(t, used);
  const std::string unit = v ? t.substr(used) : "";
  static const std::set<std::string> units = {"mm", "cm", "in", "pt", "px", "pc", "em"};
  if (!v || *v < 0 || (!unit.empty() && !units.contains(unit))) {
    throw std::invalid_argument("invalid margin '" + text + "'");
  }
  return {*v, unit.empty() ? "mm" : unit};
}

// In the order of the CSS margin shorthand, which markdown_to_html relies on when it joins the
// four values. page_box repeats these defaults and must be changed together with them.
const char* kDefaultMargins[4][2] = {{"top", "2.5cm"}, {"right", "2cm"}, {"bottom", "2.5cm"}, {"left", "2cm"}};

// Only a side missing from the map takes the fallback; an entry that is present but empty throws.
// The result is again a text that parse_css_margin accepts, as page_box needs.
std::string margin_of(const HtmlPage& page, const char* side, const char* fallback) {
  auto it = page.margins.find(side);
  return it == page.margins.end() ? std::string(fallback) : css_margin(it->second);
}

}  // namespace

const std::string& template_css(const std::string& name) {
  auto it = templates().find(name);
  return it == templates().end() ? templates().at("default") : it->second;
}

std::string markdown_fragment(std::string_view markdown, bool gfm_only) {
  static std::once_flag once;
  // The extensions go into a registry shared by the whole process, so registration happens once
  // even when several threads render at the same time.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Unless gfm_only is set, each newline inside a paragraph becomes a line break instead of a
  // blank.
  const int options = gfm_only ? CMARK_OPT_UNSAFE : (CMARK_OPT_UNSAFE | CMARK_OPT_HARDBREAKS);
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
  // Only the table extension is attached. Other GitHub additions, such as strikethrough, stay as
  // plain text.
  cmark_syntax_extension* table = cmark_find_syntax_extension("table");
  if (!table) throw std::runtime_error("the Markdown table extension is missing");
  cmark_parser_attach_syntax_extension(parser.get(), table);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  // The list belongs to the parser, which therefore has to live until the last render call.
  cmark_llist* exts = cmark_parser_get_syntax_extensions(parser.get());

  if (!gfm_only) {
    // Headings get ids; a paragraph of only "[TOC]" becomes the list of them.
    std::vector<cmark_node*> headings, tocs;
    cmark_iter* it = cmark_iter_new(doc.get());
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* n = cmark_iter_get_node(it);
      if (ev != CMARK_EVENT_ENTER) continue;
      if (cmark_node_get_type(n) == CMARK_NODE_HEADING) headings.push_back(n);
      // Only a top-level paragraph counts, with this exact case and a single inline child;
      // "[**TOC**]" has the same text but three children and stays as written.
      if (cmark_node_get_type(n) == CMARK_NODE_PARAGRAPH && cmark_node_parent(n) == doc.get() &&
          halvo::text::trim(node_text(n)) == "[TOC]" && cmark_node_first_child(n) &&
          cmark_node_first_child(n) == cmark_node_last_child(n)) {
        tocs.push_back(n);
      }
    }
    cmark_iter_free(it);
    std::vector<Heading> list;
    std::map<std::string, int> used;
    for (cmark_node* h : headings) {
      const int level = cmark_node_get_heading_level(h);
      const std::string text = node_text(h);
      std::string id = slug(text);
      // Repeated slugs get a counter: three headings "Intro" become "intro", "intro_1" and
      // "intro_2".
      if (int& n = used[id]; n++ > 0) id += "_" + std::to_string(n - 1);
      // cmark returns a buffer that the caller must free, so it is copied into a string and
      // released at once.
      char* rendered = cmark_render_html(h, options, exts);
      std::string html = rendered;
      free(rendered);
      const std::string open = "<h" + std::to_string(level) + ">";
      // cmark begins the output with the bare opening tag, which is swapped for one with the id.
      // Should the output begin otherwise, the heading is kept without an id.
      if (html.starts_with(open)) {
        html.replace(0, open.size(), "<h" + std::to_string(level) + " id=\"" + utils::html_escape(id) + "\">");
      }
      list.push_back({level, id, text});
      replace_with_html(h, html);
    }
    // Runs after all headings are listed, because the marker usually stands before them. The
    // collected pointers are still valid, as a paragraph cannot lie inside a heading that was
    // replaced.
    for (cmark_node* t : tocs) replace_with_html(t, toc_html(list));
  }
  char* html = cmark_render_html(doc.get(), options, exts);
  std::string out = html;
  free(html);
  return out;
}

// Works on lines, not on a parsed tree. Each line starting with an h2 or h3 tag closes the open
// section and begins another; the match stops before ">" because the tags carry ids. Lines before
// the first such heading stay unwrapped, and an h1 does not close a section. The last line gets a
// newline even if it had none.
std::string wrap_sections(const std::string& html) {
  std::string out;
  bool open = false;
  std::size_t start = 0;
  while (start < html.size()) {
    std::size_t end = html.find('\n', start);
    if (end == std::string::npos) end = html.size();
    const std::string_view line = std::string_view(html).substr(start, end - start);
    const std::string_view t = halvo::text::trim(line);
    if (t.starts_with("<h2") || t.starts_with("<h3")) {
      if (open) out += "</div>\n";
      out += "<div class=\"section\">\n";
      open = true;
    }
    out.append(line);
    out += '\n';
    start = end + 1;
  }
  if (open) out += "</div>\n";
  return out;
}

// Normalises a margin for CSS: "2.50CM" becomes "2.5cm" and "20" becomes "20mm". Throws on the
// same input as parse_css_margin.
std::string css_margin(const std::string& text) {
  const ParsedMargin m = parse_css_margin(text);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", m.value);
  return std::string(buf) + m.unit;
}

PageBox page_box(const HtmlPage& page) {
  double w = 210, h = 297;  // mm
  if (page.page_size == "letter") w = 215.9, h = 279.4;
  else if (page.page_size == "legal") w = 215.9, h = 355.6;
  if (page.orientation == "landscape") std::swap(w, h);
  const auto px = [&](const char* side, const char* fallback) {
    const ParsedMargin m = parse_css_margin(margin_of(page, side, fallback));
    return m.value * unit_px(m.unit);
  };
  const double mm = 96 / 25.4;
  return PageBox{w * mm - px("left", "2cm") - px("right", "2cm"),
                 h * mm - px("top", "2.5cm") - px("bottom", "2.5cm")};
}

std::string markdown_to_html(std::string_view markdown, const std::string& title, const HtmlPage& page) {
  std::string size = "A4";
  if (page.page_size == "letter") size = "letter";
  else if (page.page_size == "legal") size = "legal";
  if (page.orientation == "landscape") size += " landscape";
  std::string margins;
  for (const auto& [side, fallback] : kDefaultMargins) margins += (margins.empty() ? "" : " ") + margin_of(page, side, fallback);
  std::string page_rule = "@page { size: " + size + "; margin: " + margins + ";";
  // Margin boxes do not inherit from the body element, so each carries its own font size and
  // colour.
  const std::string box = " font-size: 9px; color: #666; text-align: center; margin: 0;";
  if (page.header) page_rule += " @top-center { content: " + css_string(*page.header) + ";" + box + " }";
  if (page.footer) {
    std::string content;
    const std::string& f = *page.footer;
    std::size_t i = 0;
    // Splits the footer at each "{page}" into quoted pieces with page counters between them: "Page
    // {page}" becomes "Page " in quotes followed by counter(page). The loop leaves through the
    // break, once no further marker is found; the 6 added below is the length of the marker.
    while (i <= f.size()) {
      const std::size_t at = f.find("{page}", i);
      const std::string piece = f.substr(i, at == std::string::npos ? std::string::npos : at - i);
      if (!piece.empty()) content += (content.empty() ? "" : " ") + css_string(piece);
      if (at == std::string::npos) break;
      content += (content.empty() ? "" : " ") + std::string("counter(page)");
      i = at + 6;
    }
    // An empty footer still needs a value, or the content declaration would be invalid.
    if (content.empty()) content = "\"\"";
    page_rule += " @bottom-center { content: " + content + ";" + box + " }";
  }
  page_rule += " }";
  // Works together with the section wrappers. Both the current and the older property names are
  // given, for renderers that know only one of them.
  const std::string keeping =
      "h1, h2, h3, h4 { break-after: avoid; page-break-after: avoid; }\n"
      ".section { break-inside: avoid; page-break-inside: avoid; }";
  const std::string body = wrap_sections(markdown_fragment(markdown));
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n<title>" + utils::html_escape(title) +
         "</title>\n<style>\n" + page_rule + "\n" + keeping + "\n" + template_css(page.template_name) +
         "\n</style>\n</head>\n<body>\n<div class=\"spacer\" style=\"height: 8px;\"></div>\n" + body +
         "</body>\n</html>\n";
}

}  // namespace vexo::office
