/*
 * Creates and edits PowerPoint decks by changing the XML parts of an in-memory package. Creation
 * loads a template or the default deck, drops its slides, lets build_slide add one per entry, then
 * writes and registers the file. Editing loads a deck, passes each operation to edit_one, and
 * saves over the file once the whole list has gone through. The helpers between work on libxml2
 * trees obtained from the package and call touch on a part they have changed. Bad input travels as
 * exceptions, which the handlers turn into answers.
 */
#include "vexo/skills/presentation_handlers.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/skills/deck_template.h"
#include "vexo/skills/deck_xml.h"
#include "vexo/skills/office/docx_edit.h"
#include "vexo/skills/office/scratch_chart.h"
#include "vexo/skills/office/value_text.h"
#include "vexo/skills/output.h"
#include "vexo/tools/text_files.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::text::ascii_lower;
using halvo::text::trimmed;
using tools::string_arg;

namespace deck {

namespace {

// English Metric Units, the length unit of Office drawings: 914400 to the inch, hence 12700 to the
// point.
constexpr long kEmuPerInch = 914400;

using deck_xml::named;
using deck_xml::sub;
using deck_xml::subs;
using office::rel::type;

// Borrows the string's bytes, so the pointer is good just as long as the string lives. A temporary
// lasts to the end of the full expression, which covers a direct call argument.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
// A missing attribute reads as an empty string, so callers cannot tell it from an empty one.
std::string attr(const xmlNode* n, const char* name) { return deck_xml::plain_attr(n, name).value_or(""); }
void set_attr(xmlNode* n, const char* name, const std::string& v) { xmlSetProp(n, X(name), X(v)); }

// Freeing a node does not detach it. Without the unlink, its parent and siblings would keep
// pointers to freed memory.
void unlink_free(xmlNode* n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

// Text for XML content and attributes; characters XML cannot hold are left out.
std::string esc(std::string_view s) {
  std::string out;
  // The byte is unsigned on purpose: as a signed char, UTF-8 bytes from 0x80 up would be negative,
  // fall under the control-character test and be dropped.
  for (unsigned char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    else out += static_cast<char>(c);
  }
  return out;
}

// Parses the XML and moves the resulting nodes, in order, to the end of the parent's children.
// Returns the first of them, or null when there were none.
xmlNode* append_xml(xmlNode* parent, const std::string& xml) {
  xmlNode* list = office::parse_fragment(parent, xml);
  xmlNode* first = list;
  while (list) {
    // Read before the unlink, which clears the node's sibling links.
    xmlNode* next = list->next;
    xmlUnlinkNode(list);
    xmlAddChild(parent, list);
    list = next;
  }
  return first;
}

// Inches to whole EMU, rounded: 1.5 gives 1371600.
long emu(double inches) { return std::lround(inches * kEmuPerInch); }

// A colour of six hex digits, with or without "#", in upper case.
std::string colour(const json::value& v) {
  // "#1a2b3c" becomes "1A2B3C"; "red" and the short form "#abc" throw, with the value as written
  // in the message. Callers paste the result into XML without escaping, which the hex check makes
  // possible.
  std::string s = v.is_string() ? std::string(v.as_string()) : office::value_text(v);
  std::string c = s;
  if (!c.empty() && c.front() == '#') c.erase(0, 1);
  if (c.size() != 6 || !std::all_of(c.begin(), c.end(), [](unsigned char ch) { return std::isxdigit(ch); }))
    throw std::runtime_error("invalid colour '" + s + "'");
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return c;
}

// Just real JSON numbers pass: the string "12" throws, and `what` names the setting in the
// message.
double number(const json::value& v, const char* what) {
  if (v.is_number()) return v.to_number<double>();
  throw std::runtime_error(std::string("invalid ") + what + " '" + office::value_text(v) + "'");
}
// A missing key and a null both give the fallback. A value of another type throws instead of
// falling back.
double number_or(const json::object& o, const char* key, double fallback) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  return number(*v, key);
}

xmlNode* slide_root(Deck& d, const std::string& slide) { return xmlDocGetRootElement(d.pkg.xml(slide)); }
xmlNode* shape_tree(Deck& d, const std::string& slide) { return sub(sub(slide_root(d, slide), "cSld"), "spTree"); }

xmlNode* placeholder_of(xmlNode* sp) { return sub(sub(sub(sp, "nvSpPr"), "nvPr"), "ph"); }
// A placeholder's index: its idx, 0 when it has none.
int placeholder_index(xmlNode* ph) {
  const std::string idx = attr(ph, "idx");
  return idx.empty() ? 0 : std::atoi(idx.c_str());
}

// The slide's placeholders in tree order.
std::vector<xmlNode*> placeholders(Deck& d, const std::string& slide) {
  std::vector<xmlNode*> out;
  for (xmlNode* sp : subs(shape_tree(d, slide), "sp"))
    if (placeholder_of(sp)) out.push_back(sp);
  return out;
}
// Gives the first match in tree order, or null. A placeholder without an idx attribute, as titles
// usually are, is found under 0.
xmlNode* placeholder(Deck& d, const std::string& slide, int idx) {
  for (xmlNode* sp : placeholders(d, slide))
    if (placeholder_index(placeholder_of(sp)) == idx) return sp;
  return nullptr;
}
// For callers that cannot go on without the placeholder. The exception fails the whole creation or
// the whole edit call, since neither build_slide nor edit_one catches it.
xmlNode* need_placeholder(Deck& d, const std::string& slide, int idx) {
  if (xmlNode* sp = placeholder(d, slide, idx)) return sp;
  throw std::runtime_error("the slide's layout has no placeholder with index " + std::to_string(idx));
}

// One more than the highest id in the tree, so that shape ids stay unique within the slide. The
// stack reaches shapes nested in groups too. A tree without ids gives 2.
int next_shape_id(xmlNode* tree) {
  long long max_id = 1;
  std::vector<xmlNode*> stack{tree};
  while (!stack.empty()) {
    xmlNode* n = stack.back();
    stack.pop_back();
    // An id that is missing or not a number reads as 0 and so does not affect the maximum.
    if (named(n, "cNvPr")) max_id = std::max(max_id, std::atoll(attr(n, "id").c_str()));
    for (xmlNode* c = n->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
  }
  return static_cast<int>(max_id + 1);
}

// ---- Text ----

struct Paragraph {
  std::string text;
  // Indent depth, 0 being the top level. fill_body keeps it within 0 to 8, the nine levels
  // DrawingML has.
  int level = 0;
};

// Turns one paragraph into XML: "a\nb" becomes a run, a break and a second run. An empty text
// gives a paragraph without runs, because the loop still passes once.
std::string paragraph_xml(const Paragraph& p) {
  std::string runs;
  std::size_t pos = 0;
  // A line feed inside one paragraph is a line break.
  while (pos <= p.text.size()) {
    // The end of the text counts as a last line feed. After it, pos is one past the size and the
    // loop ends.
    const auto nl = std::min(p.text.find('\n', pos), p.text.size());
    const std::string piece = p.text.substr(pos, nl - pos);
    // pos is 0 just for the first piece, so breaks stand between pieces and none comes before the
    // first.
    if (pos) runs += "<a:br><a:rPr lang=\"en-US\" dirty=\"0\"/></a:br>";
    if (!piece.empty()) runs += "<a:r><a:rPr lang=\"en-US\" dirty=\"0\"/><a:t>" + esc(piece) + "</a:t></a:r>";
    pos = nl + 1;
  }
  const std::string ppr = p.level > 0 ? "<a:pPr lvl=\"" + std::to_string(p.level) + "\"/>" : "";
  return "<a:p>" + ppr + runs + "</a:p>";
}

// The shape's text frame holds exactly these paragraphs (one empty one when there are none).
void set_paragraphs(xmlNode* sp, const std::vector<Paragraph>& paragraphs) {
  xmlNode* body = sub(sp, "txBody");
  if (!body) {
    // The body and list properties have to come before the paragraphs in a text body, so they are
    // created with it.
    body = append_xml(sp, "<p:txBody><a:bodyPr/><a:lstStyle/></p:txBody>");
  }
  for (xmlNode* p : subs(body, "p")) unlink_free(p);
  // A text body must hold at least one paragraph by the schema, so an empty list still leaves one.
  if (paragraphs.empty()) append_xml(body, "<a:p/>");
  for (const auto& p : paragraphs) append_xml(body, paragraph_xml(p));
}

// A text as the paragraphs of a frame: one per line.
void set_text(xmlNode* sp, const std::string& text) {
  // "a\n\nb" gives three paragraphs, the middle one empty, and "" gives one empty paragraph. This
  // differs from fill_body, which keeps content as one paragraph with line breaks.
  std::vector<Paragraph> ps;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = std::min(text.find('\n', pos), text.size());
    ps.push_back({text.substr(pos, nl - pos), 0});
    pos = nl + 1;
  }
  set_paragraphs(sp, ps);
}

// Missing and null both read as "". A string comes without its quotes, and other values go through
// value_text.
std::string json_text(const json::value* v) {
  if (!v || v->is_null()) return "";
  return v->is_string() ? std::string(v->as_string()) : office::value_text(*v);
}

// The body filled from bullets (each with its level), else from a non-empty content.
void fill_body(xmlNode* sp, const json::array* bullets, const std::string& content) {
  std::vector<Paragraph> ps;
  if (bullets && !bullets->empty()) {
    for (const auto& b : *bullets) {
      if (b.is_object()) {
        const auto& o = b.as_object();
        int level = 0;
        // The fraction is cut off and the result clamped: 2.7 gives 2, 12 gives 8, -1 gives 0. A
        // level that is not a number leaves 0.
        if (const auto* l = o.if_contains("level"); l && l->is_number()) level = std::clamp(static_cast<int>(l->to_number<double>()), 0, 8);
        const auto* t = o.if_contains("text");
        // A bullet object without "text" is shown as its own JSON, so its data stays visible on
        // the slide.
        ps.push_back({t ? json_text(t) : json::serialize(b), level});
      } else {
        ps.push_back({json_text(&b), 0});
      }
    }
  } else if (!content.empty()) {
    ps.push_back({content, 0});
  }
  // With neither bullets nor content, this still runs and leaves the body with one empty
  // paragraph.
  set_paragraphs(sp, ps);
}

// A value of another type is treated like a missing one. The pointer leads into `o` and must not
// outlive it.
const json::array* array_field(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

// ---- Slides ----

std::vector<xmlNode*> slide_ids(Deck& d) {
  // The order of these elements is the order of the show, and the position in the list is the
  // slide index used by the edit operations. The vector is a snapshot: fetch it again after adding
  // or removing a slide.
  return subs(sub(xmlDocGetRootElement(d.pkg.xml(d.main)), "sldIdLst"), "sldId");
}

// Drops the slide at `index` from the list and the deck's relationships; the save leaves the
// part out once nothing reaches it.
void remove_slide(Deck& d, std::size_t index) {
  // at() throws for an index past the end. The relationship id is read from the node first,
  // because the node is freed two lines further on.
  xmlNode* id = slide_ids(d).at(index);
  d.pkg.remove_relationship(d.main, deck_xml::rel_attr(id, "id"));
  unlink_free(id);
  d.pkg.touch(d.main);
}

// ---- Styles ----

void set_run_colour(xmlNode* rpr, const std::string& rgb) {
  // Run properties may hold a single fill, so any existing kind is removed before the new one goes
  // in. The next sibling is saved first, since the current node may be freed.
  for (xmlNode* c = rpr->children; c;) {
    xmlNode* next = c->next;
    for (const char* fill : {"noFill", "solidFill", "gradFill", "blipFill", "pattFill", "grpFill"})
      if (named(c, fill)) {
        unlink_free(c);
        break;
      }
    c = next;
  }
  xmlNode* fill = office::parse_fragment(rpr, "<a:solidFill><a:srgbClr val=\"" + rgb + "\"/></a:solidFill>");
  // The schema fixes the order of children: the outline comes first, the fill right after it, then
  // effects and fonts. Hence the fill goes behind an outline, else to the very front.
  if (xmlNode* ln = sub(rpr, "ln")) xmlAddNextSibling(ln, fill);
  else if (rpr->children) xmlAddPrevSibling(rpr->children, fill);
  else xmlAddChild(rpr, fill);
}

// Replaces the font for Latin text. The new element must stand before the East Asian and
// complex-script fonts, the links and the extensions, so it goes in front of the first of these,
// or to the end when there are none.
void set_run_font(xmlNode* rpr, const std::string& font) {
  if (xmlNode* latin = sub(rpr, "latin")) unlink_free(latin);
  xmlNode* latin = office::parse_fragment(rpr, "<a:latin typeface=\"" + esc(font) + "\"/>");
  for (xmlNode* c = rpr->children; c; c = c->next) {
    for (const char* later : {"ea", "cs", "sym", "hlinkClick", "hlinkMouseOver", "rtl", "extLst"}) {
      if (named(c, later)) {
        xmlAddPrevSibling(c, latin);
        return;
      }
    }
  }
  xmlAddChild(rpr, latin);
}

xmlNode* run_properties(xmlNode* r) {
  if (xmlNode* rpr = sub(r, "rPr")) return rpr;
  xmlNode* rpr = office::parse_fragment(r, "<a:rPr lang=\"en-US\"/>");
  // Run properties must be the first child of a run, ahead of its text.
  if (r->children) xmlAddPrevSibling(r->children, rpr);
  else xmlAddChild(r, rpr);
  return rpr;
}

// What to change on a run. An unset member leaves alone whatever the run has or inherits from its
// layout.
struct RunStyle {
  std::optional<std::string> colour, font;
  std::optional<long> size;  // hundredths of a point
  std::optional<bool> bold;
};

// Sets the properties on runs that exist already, so text has to be in place first. Line breaks
// and empty paragraphs have no runs and are passed over.
void style_runs(xmlNode* sp, const RunStyle& s) {
  for (xmlNode* p : subs(sub(sp, "txBody"), "p")) {
    for (xmlNode* r : subs(p, "r")) {
      xmlNode* rpr = run_properties(r);
      if (s.size) set_attr(rpr, "sz", std::to_string(*s.size));
      if (s.bold) set_attr(rpr, "b", *s.bold ? "1" : "0");
      if (s.colour) set_run_colour(rpr, *s.colour);
      if (s.font) set_run_font(rpr, *s.font);
    }
  }
}

}  // namespace

// Sets the background and the text style of one slide. Title settings go to the placeholder with
// index 0 and text settings to the other placeholders. Pictures, charts, tables and drawn shapes
// are not placeholders and keep their look.
void apply_slide_style(Deck& d, const std::string& slide, const json::object& style) {
  if (style.empty()) return;
  const auto get = [&](const char* key) -> const json::value* {
    const auto* v = style.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  };
  // Every value is checked before anything changes.
  std::optional<std::string> bg;
  // `title` and `body` collect the two sets of run settings. "font" fills both, while "bold_title"
  // counts just when it is a boolean.
  RunStyle title, body;
  if (const auto* v = get("bg_color")) bg = colour(*v);
  if (const auto* v = get("title_color")) title.colour = colour(*v);
  if (const auto* v = get("text_color")) body.colour = colour(*v);
  // Font sizes are given in points and stored in hundredths: 24 becomes 2400.
  if (const auto* v = get("title_size")) title.size = std::lround(number(*v, "title_size") * 100);
  if (const auto* v = get("text_size")) body.size = std::lround(number(*v, "text_size") * 100);
  if (const auto* v = get("bold_title"); v && v->is_bool()) title.bold = v->as_bool();
  if (const auto* v = get("font")) title.font = body.font = json_text(v);
  // In points this allows 1 to 4000, the range the file format accepts.
  for (const auto* size : {&title.size, &body.size})
    if (*size && (**size < 100 || **size > 400000)) throw std::runtime_error("invalid font size");

  xmlNode* cSld = sub(slide_root(d, slide), "cSld");
  if (bg) {
    // A slide has one background at most, and it must come before the shape tree. So the old one
    // is removed and the new one becomes the first child.
    if (xmlNode* old = sub(cSld, "bg")) unlink_free(old);
    xmlNode* node = office::parse_fragment(
        cSld, "<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"" + *bg + "\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>");
    if (cSld->children) xmlAddPrevSibling(cSld->children, node);
    else xmlAddChild(cSld, node);
  }
  for (xmlNode* sp : placeholders(d, slide)) {
    if (!sub(sp, "txBody")) continue;
    style_runs(sp, placeholder_index(placeholder_of(sp)) == 0 ? title : body);
  }
  d.pkg.touch(slide);
}

namespace {

// ---- Pictures, charts, tables, shapes ----

void add_picture(Deck& d, const std::string& slide, const fs::path& file) {
  std::string ext;
  // The call also fills `ext` with the picture's type, which then names both the media part and
  // its content type.
  const auto [w, h] = office::picture_size(file, ext);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string media = d.pkg.free_part_name("ppt/media/image", "." + ext);
  d.pkg.set_bytes(media, bytes.str());
  d.pkg.set_default_type(ext, "image/" + ext);
  // The picture element refers to its bytes through this relationship id, so the relationship has
  // to be made before the XML is written.
  const std::string rid = d.pkg.add_relationship(slide, type("image"), "/" + media);
  xmlNode* tree = shape_tree(d, slide);
  const int id = next_shape_id(tree);
  const long cx = emu(4.0);
  // The width is fixed at 4 inches and the height follows the picture's proportions: 800 x 600
  // pixels give 3657600 by 2743200 EMU, that is 4 by 3 inches.
  const long cy = std::lround(static_cast<double>(cx) * h / w);
  append_xml(tree, "<p:pic><p:nvPicPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"Picture " + std::to_string(id - 1) +
                       "\" descr=\"" + esc(file.filename().string()) +
                       "\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill>"
                       "<a:blip r:embed=\"" + rid + "\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr><a:xfrm>"
                       "<a:off x=\"" + std::to_string(emu(5.0)) + "\" y=\"" + std::to_string(emu(1.5)) + "\"/><a:ext cx=\"" +
                       std::to_string(cx) + "\" cy=\"" + std::to_string(cy) +
                       "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>");
  d.pkg.touch(slide);
}

// Position and size, given in inches, for graphic frames. Charts and tables use this p:xfrm
// element, whereas pictures and shapes carry an a:xfrm inside their shape properties.
std::string frame_xfrm(double x, double y, double w, double h) {
  return "<p:xfrm><a:off x=\"" + std::to_string(emu(x)) + "\" y=\"" + std::to_string(emu(y)) + "\"/><a:ext cx=\"" +
         std::to_string(emu(w)) + "\" cy=\"" + std::to_string(emu(h)) + "\"/></p:xfrm>";
}

// Accepts a JSON number or a string that is a number from first to last character: "12.5" passes,
// while "12 %", " 3" and "" do not. After a false answer `out` must not be used, as it may hold
// the part that could be read.
bool numeric_text(const json::value& v, double& out) {
  if (v.is_number()) {
    out = v.to_number<double>();
    return true;
  }
  if (!v.is_string()) return false;
  const std::string s(v.as_string());
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Lays the data out as a worksheet with series names in row 0, categories in column 0 and series j
// in column j + 1. From that, chart::make gives a workbook and the chart XML. Both become parts of
// the package, linked slide to chart and chart to workbook, and a frame on the slide shows the
// chart.
void add_chart(Deck& d, const std::string& slide, const json::object& chart) {
  const std::string kind = ascii_lower(json_text(chart.if_contains("type")).empty() ? "bar" : json_text(chart.if_contains("type")));
  office::chart::Request req;
  // Stays in force for "bar" and for unknown types: here "bar" means upright columns, and
  // "bar_horizontal" gives the lying ones.
  req.type = LXW_CHART_COLUMN;
  if (kind == "bar_stacked") req.type = LXW_CHART_COLUMN_STACKED;
  else if (kind == "bar_horizontal") req.type = LXW_CHART_BAR;
  else if (kind == "line") req.type = LXW_CHART_LINE, req.no_markers = true;
  else if (kind == "line_markers") req.type = LXW_CHART_LINE;
  else if (kind == "pie") req.type = LXW_CHART_PIE;
  else if (kind == "doughnut") req.type = LXW_CHART_DOUGHNUT;
  else if (kind == "area") req.type = LXW_CHART_AREA;
  else if (kind == "scatter") req.type = LXW_CHART_SCATTER;
  else if (kind == "radar") req.type = LXW_CHART_RADAR;
  req.title = json_text(chart.if_contains("title"));
  if (const auto* l = chart.if_contains("legend"); l && l->is_bool() && !l->as_bool()) req.legend = false;

  json::array categories, series;
  if (const auto* c = array_field(chart, "categories")) categories = *c;
  if (const auto* s = array_field(chart, "series")) series = *s;
  office::chart::Sheet sheet{"Sheet1", {}};
  const bool scatter = req.type == LXW_CHART_SCATTER;
  bool numeric = !categories.empty();
  std::vector<double> xs;
  for (const auto& c : categories) {
    double v = 0;
    // One category that is not a number is enough to make a scatter chart fall back to 1, 2, 3 for
    // X. The values collected in xs are then not used.
    if (!numeric_text(c, v)) numeric = false;
    xs.push_back(v);
  }
  // The longest list decides: three categories and a series of four values give four rows, and
  // every range below covers rows 1 to 4, with blank cells where data runs out.
  std::size_t rows = categories.size();
  for (const auto& s : series)
    if (s.is_object())
      if (const auto* v = array_field(s.as_object(), "values")) rows = std::max(rows, v->size());
  for (std::size_t i = 0; i < rows; ++i) {
    // A scatter takes its X values from numeric categories, else 1 … n.
    if (scatter) sheet.cells.push_back({static_cast<int>(i) + 1, 0, false, "", numeric ? xs[i] : static_cast<double>(i + 1)});
    else if (i < categories.size()) sheet.cells.push_back({static_cast<int>(i) + 1, 0, true, json_text(&categories[i]), 0});
  }
  for (std::size_t j = 0; j < series.size(); ++j) {
    const int col = static_cast<int>(j) + 1;
    const json::object empty;
    // A series that is not an object still takes up its column, under the name "Series" and
    // without values, so the columns of later series do not shift.
    const json::object& s = series[j].is_object() ? series[j].as_object() : empty;
    const std::string name = s.contains("name") ? json_text(s.if_contains("name")) : "Series";
    sheet.cells.push_back({0, col, true, name, 0});
    if (const auto* v = array_field(s, "values")) {
      for (std::size_t i = 0; i < v->size(); ++i) {
        double x = 0;
        // A value that is not a number leaves its cell empty. The row number comes from the
        // position, so the values after it stay beside their own categories.
        if (numeric_text((*v)[i], x)) sheet.cells.push_back({static_cast<int>(i) + 1, col, false, "", x});
      }
    }
    office::chart::Series out;
    out.name = office::chart::reference("Sheet1", 0, col, 0, col);
    if (rows > 0) {
      out.values = office::chart::reference("Sheet1", 1, col, static_cast<int>(rows), col);
      if (scatter || !categories.empty()) out.categories = office::chart::reference("Sheet1", 1, 0, static_cast<int>(rows), 0);
    } else {
      // Without any rows the range would end above its start, so it names the single empty cell
      // under the heading.
      out.values = office::chart::reference("Sheet1", 1, col, 1, col);
    }
    req.series.push_back(std::move(out));
  }
  req.sheets.push_back(std::move(sheet));
  const office::chart::Parts parts = office::chart::make(req);

  const std::string chart_part = d.pkg.free_part_name("ppt/charts/chart", ".xml");
  const std::string book_part = d.pkg.free_part_name("ppt/embeddings/chart_data", ".xlsx");
  d.pkg.set_bytes(book_part, parts.workbook);
  d.pkg.set_default_type("xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  d.pkg.set_xml(chart_part, office::parse_part(parts.chart_xml, chart_part));
  d.pkg.set_override_type(chart_part, "application/vnd.openxmlformats-officedocument.drawingml.chart+xml");
  // The chart points at its data workbook, so that the data can be edited.
  const std::string data_rid = d.pkg.add_relationship(chart_part, type("package"), "/" + book_part);
  xmlNode* space = xmlDocGetRootElement(d.pkg.xml(chart_part));
  xmlNode* external = office::parse_fragment(space, "<c:externalData r:id=\"" + data_rid + "\"><c:autoUpdate val=\"0\"/></c:externalData>");
  // The schema wants the external data ahead of print settings, user shapes and extensions, so the
  // first of these is looked for. Without one, the element goes last.
  xmlNode* before = nullptr;
  for (xmlNode* c = space->children; c && !before; c = c->next)
    if (named(c, "printSettings") || named(c, "userShapes") || named(c, "extLst")) before = c;
  if (before) xmlAddPrevSibling(before, external);
  else xmlAddChild(space, external);
  d.pkg.touch(chart_part);

  const std::string rid = d.pkg.add_relationship(slide, type("chart"), "/" + chart_part);
  xmlNode* tree = shape_tree(d, slide);
  const int id = next_shape_id(tree);
  append_xml(tree, "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"Chart " +
                       std::to_string(id - 1) + "\"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>" +
                       frame_xfrm(number_or(chart, "x", 0.5), number_or(chart, "y", 1.5), number_or(chart, "width", 8.5),
                                  number_or(chart, "height", 4.0)) +
                       "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:chart "
                       "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" r:id=\"" + rid +
                       "\"/></a:graphicData></a:graphic></p:graphicFrame>");
  d.pkg.touch(slide);
}

// The colour is inserted as it is, so it has to come from colour() or be a literal of six hex
// digits.
std::string fill_xml(const std::string& rgb) { return "<a:solidFill><a:srgbClr val=\"" + rgb + "\"/></a:solidFill>"; }

// Builds the whole table as text and attaches it in one step. Colours and numbers are read before
// that, so a bad value throws while the slide is still unchanged.
void add_table(Deck& d, const std::string& slide, const json::object& table) {
  const json::array* rows = array_field(table, "rows");
  if (!rows || rows->empty()) return;
  std::size_t cols = 0;
  // The widest row sets the number of columns. A row that is not an array counts as a single cell,
  // so zero columns arise just when all rows are empty arrays.
  for (const auto& r : *rows) cols = std::max(cols, r.is_array() ? r.as_array().size() : std::size_t{1});
  if (cols == 0) throw std::runtime_error("a table needs at least one column");
  // The first row is a header unless has_header is exactly false. A missing or non-boolean value
  // counts as true.
  const bool header = !table.contains("has_header") || !table.at("has_header").is_bool() || table.at("has_header").as_bool();
  std::optional<std::string> header_fill, header_text;
  if (const auto* v = table.if_contains("header_color"); v && !v->is_null()) header_fill = colour(*v);
  if (const auto* v = table.if_contains("header_text_color"); v && !v->is_null()) header_text = colour(*v);
  const long size = std::lround(number_or(table, "font_size", 12) * 100);
  const double x = number_or(table, "x", 0.5), y = number_or(table, "y", 1.5), w = number_or(table, "width", 9.0);
  const double h = number_or(table, "height", 0.4 * static_cast<double>(rows->size()));
  // Whole-number division may leave a few units over: 9 inches in 7 columns is 8229600 / 7 =
  // 1175657 each, 1 EMU less in sum than the frame.
  const long col_w = emu(w) / static_cast<long>(cols), row_h = emu(h) / static_cast<long>(rows->size());
  std::string xml = "<a:tbl><a:tblPr" + std::string(header ? " firstRow=\"1\"" : "") + " bandRow=\"1\"/><a:tblGrid>";
  for (std::size_t c = 0; c < cols; ++c) xml += "<a:gridCol w=\"" + std::to_string(col_w) + "\"/>";
  xml += "</a:tblGrid>";
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const bool head = header && r == 0;
    xml += "<a:tr h=\"" + std::to_string(row_h) + "\">";
    const json::array one = (*rows)[r].is_array() ? json::array{} : json::array{(*rows)[r]};
    const json::array& cells = (*rows)[r].is_array() ? (*rows)[r].as_array() : one;
    // Runs to the full column count, because each row needs one cell per grid column. Short rows
    // are filled up with empty cells.
    for (std::size_t c = 0; c < cols; ++c) {
      std::string text = c < cells.size() ? json_text(&cells[c]) : "";
      std::string rpr = "<a:rPr lang=\"en-US\" sz=\"" + std::to_string(size) + "\"" + (head ? " b=\"1\"" : "") + " dirty=\"0\">" +
                        (head && header_text ? fill_xml(*header_text) : "") + "</a:rPr>";
      // An empty cell has no run to carry the font size, so the end-of-paragraph mark carries it.
      // Otherwise the default size could make the row taller.
      const std::string para = text.empty() ? "<a:p><a:endParaRPr lang=\"en-US\" sz=\"" + std::to_string(size) + "\"/></a:p>"
                                            : "<a:p><a:r>" + rpr + "<a:t>" + esc(text) + "</a:t></a:r></a:p>";
      xml += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>" + para + "</a:txBody><a:tcPr>" +
             (head && header_fill ? fill_xml(*header_fill) : "") + "</a:tcPr></a:tc>";
    }
    xml += "</a:tr>";
  }
  xml += "</a:tbl>";
  xmlNode* tree = shape_tree(d, slide);
  const int id = next_shape_id(tree);
  append_xml(tree, "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"Table " +
                       std::to_string(id - 1) + "\"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp=\"1\"/></p:cNvGraphicFramePr>"
                       "<p:nvPr/></p:nvGraphicFramePr>" + frame_xfrm(x, y, w, h) +
                       "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\">" + xml +
                       "</a:graphicData></a:graphic></p:graphicFrame>");
  d.pkg.touch(slide);
}

void add_shapes(Deck& d, const std::string& slide, const json::array& shapes) {
  xmlNode* tree = shape_tree(d, slide);
  std::string xml;
  // Counted on by hand for each shape, because the tree does not contain the new shapes until the
  // loop is over.
  int id = next_shape_id(tree);
  for (const auto& item : shapes) {
    // The XML is attached after the loop, so an error in one shape means that none of the list is
    // added.
    if (!item.is_object()) throw std::runtime_error("a shape is not an object");
    const auto& s = item.as_object();
    const std::string kind = ascii_lower(json_text(s.if_contains("type")));
    const double x = number_or(s, "x", 0), y = number_or(s, "y", 0), w = number_or(s, "width", 1), h = number_or(s, "height", 1);
    const double line_w = number_or(s, "line_width", 1);
    const auto opt_colour = [&](const char* key) -> std::optional<std::string> {
      const auto* v = s.if_contains(key);
      if (!v || v->is_null()) return std::nullopt;
      return colour(*v);
    };
    std::string geom = "rect", fill = "<a:noFill/>", line = "<a:ln><a:noFill/></a:ln>";
    double height = h;
    // Line widths are given in points: 1.5 becomes 19050 EMU.
    const std::string ln_w = std::to_string(std::lround(line_w * 12700));
    if (kind == "line") {
      // A line is drawn as an unfilled rectangle 2 points (25400 EMU) high with a coloured
      // outline, black by default. A height given for it is not used.
      height = 2.0 / 72.0;
      const auto* c = s.if_contains("color");
      line = "<a:ln w=\"" + ln_w + "\">" + fill_xml(c && !c->is_null() ? colour(*c) : "000000") + "</a:ln>";
    } else {
      // Any other type, including a missing one, is drawn as a plain rectangle. The fill and the
      // outline appear just when their colours are given, so line_width alone shows nothing.
      if (kind == "rounded_rectangle") geom = "roundRect";
      else if (kind == "oval") geom = "ellipse";
      if (auto f = opt_colour("fill_color")) fill = fill_xml(*f);
      if (auto b = opt_colour("border_color")) line = "<a:ln w=\"" + ln_w + "\">" + fill_xml(*b) + "</a:ln>";
    }
    const auto text_colour = opt_colour("text_color");
    std::string body = "<p:txBody><a:bodyPr rtlCol=\"0\" anchor=\"ctr\"/><a:lstStyle/><a:p><a:pPr algn=\"ctr\"/>";
    const std::string text = json_text(s.if_contains("text"));
    if (!text.empty())
      body += "<a:r><a:rPr lang=\"en-US\" dirty=\"0\">" + (text_colour ? fill_xml(*text_colour) : "") + "</a:rPr><a:t>" + esc(text) + "</a:t></a:r>";
    body += "</a:p></p:txBody>";
    xml += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"Shape " + std::to_string(id - 1) +
           "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"" + std::to_string(emu(x)) + "\" y=\"" +
           std::to_string(emu(y)) + "\"/><a:ext cx=\"" + std::to_string(emu(w)) + "\" cy=\"" + std::to_string(emu(height)) +
           "\"/></a:xfrm><a:prstGeom prst=\"" + geom + "\"><a:avLst/></a:prstGeom>" + fill + line + "</p:spPr>" + body + "</p:sp>";
    ++id;
  }
  if (!xml.empty()) append_xml(tree, xml);
  d.pkg.touch(slide);
}

// ---- Building ----

// The layout's placeholders filled from a slide object of create_presentation; then the
// picture, chart, table and shapes, each failing alone; then the style.
void build_slide(Deck& d, const json::object& s, std::size_t i, const std::string& deck_title, const json::object& style,
                 const std::optional<fs::path>& picture) {
  // Layouts are picked by position: 0 title, 1 title and body, 2 section, 6 blank. A template has
  // to keep this order, and edit_one relies on the same numbers.
  const std::string kind = ascii_lower(json_text(s.if_contains("type")).empty() ? "content" : json_text(s.if_contains("type")));
  const std::string title = json_text(s.if_contains("title"));
  const std::string content = json_text(s.if_contains("content"));
  const json::array* bullets = array_field(s, "bullets");
  const bool has_bullets = bullets && !bullets->empty();
  std::string slide;
  // A first slide of type "content" without bullets is made a title slide. With bullets it stays a
  // normal content slide, even in first place.
  if (kind == "title" || kind == "section" || (i == 0 && kind == "content" && !has_bullets)) {
    slide = new_slide(d, get_layout(d, kind == "section" ? 2 : 0));
    // A title slide without a title of its own takes the deck's title. A section heading keeps its
    // own, even when empty.
    set_text(need_placeholder(d, slide, 0), kind == "section" || !title.empty() ? title : deck_title);
    // Content is dropped silently when the layout has a single placeholder. With two or more, the
    // body must have index 1, or need_placeholder throws and the creation fails.
    if (placeholders(d, slide).size() > 1 && !content.empty()) set_text(need_placeholder(d, slide, 1), content);
  } else if (kind == "blank") {
    slide = new_slide(d, get_layout(d, 6));
  } else {
    slide = new_slide(d, get_layout(d, 1));
    set_text(need_placeholder(d, slide, 0), title);
    if (placeholders(d, slide).size() > 1) fill_body(need_placeholder(d, slide, 1), bullets, content);
  }
  d.pkg.touch(slide);
  // Runs one addition and logs its failure, with the slide counted from 1, so that a broken chart
  // costs the chart and not the deck. Errors from the layout above or the style below are not
  // caught here.
  const auto attempt = [&](const char* what, const std::function<void()>& add) {
    try {
      add();
    } catch (const std::exception& e) {
      spdlog::warn("Failed to add {} to slide {}: {}", what, i + 1, e.what());
    }
  };
  if (picture) attempt("image", [&] { add_picture(d, slide, *picture); });
  if (const auto* c = s.if_contains("chart"); c && c->is_object()) attempt("chart", [&] { add_chart(d, slide, c->as_object()); });
  if (const auto* t = s.if_contains("table"); t && t->is_object()) attempt("table", [&] { add_table(d, slide, t->as_object()); });
  if (const auto* sh = array_field(s, "shapes")) attempt("shapes", [&] { add_shapes(d, slide, *sh); });
  // Merged key by key, the slide's own style winning. A null in it cancels the deck's value, since
  // apply_slide_style treats null as not given.
  json::object merged = style;
  if (const auto* own = s.if_contains("style"); own && own->is_object())
    for (const auto& [k, v] : own->as_object()) merged[k] = v;
  // Comes after the text is filled, because the style is written onto the runs that exist by then.
  apply_slide_style(d, slide, merged);
}

// The picture a slide names: as given, else under the documents folder; nothing when neither exists.
std::optional<fs::path> slide_picture(const json::object& s) {
  const std::string image = json_text(s.if_contains("image"));
  if (image.empty()) return std::nullopt;
  // The error_code form makes the checks answer false, instead of throwing, for a path that cannot
  // be examined.
  std::error_code ec;
  if (fs::is_regular_file(image, ec)) return fs::path(image);
  // Joining with an absolute path yields that path itself, so the documents folder matters just
  // for relative names.
  const fs::path under = config::settings().DOCUMENTS_DIR / image;
  if (fs::is_regular_file(under, ec)) return under;
  return std::nullopt;
}

// Saves the deck over its own file: a synced temporary file beside it, reopened and checked,
// then renamed into place with the file's mode.
void save_in_place(Deck& d) {
  // The temporary file lies in the same folder so that the rename stays within one file system and
  // replaces the deck in a single step. A reader sees either the old deck or the new one.
  std::string tmpl = (d.file.parent_path() / ("." + d.file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("cannot write beside " + d.file.filename().string());
  ::close(fd);
  const fs::path tmp = tmpl;
  try {
    save_pptx(d, tmp);
    struct stat st {};
    // mkstemp creates files readable by the owner alone. Without this the edited deck would lose
    // the permissions it had.
    if (::stat(d.file.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
    fs::rename(tmp, d.file);
  } catch (...) {
    // On any failure the temporary file goes and the deck keeps its old content. The error_code
    // form stops a failed removal from replacing the exception being passed on.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

// 3 and 3.0 both give 3; 3.5 and "3" throw. Missing and null give nothing, which lets the caller
// choose between skipping and a default.
std::optional<long long> int_of(const json::object& op, const char* key) {
  const auto* v = op.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<long long>(v->as_uint64());
  if (v->is_double() && std::floor(v->as_double()) == v->as_double()) return static_cast<long long>(v->as_double());
  throw std::runtime_error(std::string("'") + key + "' must be an integer");
}

const json::object& object_of(const json::object& op, const char* key) {
  // Static, so that the returned reference stays valid after the call. A found object is
  // referenced inside `op`, not copied.
  static const json::object empty;
  const auto* v = op.if_contains(key);
  return v && v->is_object() ? v->as_object() : empty;
}

// Numbers and booleans count as given whatever their value, including 0 and false.
bool non_empty(const json::object& op, const char* key) {
  const auto* v = op.if_contains(key);
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_array()) return !v->as_array().empty();
  if (v->is_object()) return !v->as_object().empty();
  return true;
}

// Applies one operation to the deck in memory and returns the line for the report. Unusable
// requests, such as a missing or out-of-range index, come back as text and the list goes on. A bad
// colour, a non-integer index or a missing layout throws, and then no operation of the call is
// saved.
std::string edit_one(Deck& d, const json::object& op) {
  static const std::set<std::string> kActions = {"add_slide", "remove_slide", "update_text", "reorder_slides",
                                                 "style_slide", "style_all", "update_notes"};
  std::string action = json_text(op.if_contains("action"));
  if (action.empty()) action = json_text(op.if_contains("type"));
  std::string slide_type = json_text(op.if_contains("slide_type"));
  // An unknown action is guessed from the fields, and the order of the tests decides: replacement
  // texts, then an order, then slide content, and an index alone means removal. {"type": "title",
  // "title": "Intro"} becomes add_slide with a title layout, because its word names a slide type.
  if (!kActions.contains(action)) {
    const std::string word = action;
    if (non_empty(op, "old_text") && non_empty(op, "new_text")) {
      action = "update_text";
    } else if (non_empty(op, "order")) {
      action = "reorder_slides";
    } else if (non_empty(op, "title") || non_empty(op, "content") || non_empty(op, "bullets")) {
      action = "add_slide";
      if (slide_type.empty() && (word == "blank" || word == "title" || word == "content" || word == "section")) slide_type = word;
    } else if (const auto* v = op.if_contains("slide_index"); v && !v->is_null()) {
      action = "remove_slide";
    }
  }
  // Counted anew for each operation, so indexes refer to the deck as the operations before have
  // left it.
  const std::size_t count = slide_ids(d).size();
  if (action == "add_slide") {
    const std::size_t idx = slide_type == "title" ? 0 : slide_type == "section" ? 2 : slide_type == "blank" ? 6 : 1;
    const auto all = layouts(d);
    // Checked before new_slide, so a deck with too few layouts is left without a half-made slide.
    if (idx >= all.size()) throw std::runtime_error("the deck has no layout " + std::to_string(idx));
    const std::string title = json_text(op.if_contains("title"));
    const std::string slide = new_slide(d, all[idx]);
    const auto phs = placeholders(d, slide);
    if (!phs.empty()) set_text(need_placeholder(d, slide, 0), title);
    if (phs.size() > 1) fill_body(need_placeholder(d, slide, 1), array_field(op, "bullets"), json_text(op.if_contains("content")));
    // The new slide is last in the list and is moved in front of the one at `position`: with 3
    // slides and position 1 it ends up at index 1. A negative position, or one at or past the old
    // count, leaves it at the end.
    if (const auto pos = int_of(op, "position"); pos && *pos >= 0 && static_cast<std::size_t>(*pos) < count) {
      const auto ids = slide_ids(d);
      xmlNode* moved = ids.back();
      xmlUnlinkNode(moved);
      xmlAddPrevSibling(ids[static_cast<std::size_t>(*pos)], moved);
    }
    return "add_slide: done ('" + title + "')";
  }
  if (action == "remove_slide") {
    const auto i = int_of(op, "slide_index");
    if (!i) return "remove_slide: skipped (no slide_index)";
    if (*i < 0 || static_cast<std::size_t>(*i) >= count) return "remove_slide: invalid index " + std::to_string(*i);
    remove_slide(d, static_cast<std::size_t>(*i));
    return "remove_slide: done (index " + std::to_string(*i) + ")";
  }
  if (action == "update_text") {
    // Unlike the removal and styling operations, a missing index here means the first slide.
    const long long i = int_of(op, "slide_index").value_or(0);
    const std::string old_text = json_text(op.if_contains("old_text")), new_text = json_text(op.if_contains("new_text"));
    if (old_text.empty()) return "update_text: skipped (no old_text)";
    if (i < 0 || static_cast<std::size_t>(i) >= count) return "update_text: invalid slide_index " + std::to_string(i);
    const std::string slide = slide_parts(d)[static_cast<std::size_t>(i)];
    bool changed = false;
    // Looks at the text of shapes directly on the slide. Tables and shapes inside groups are not
    // searched.
    for (xmlNode* sp : subs(shape_tree(d, slide), "sp")) {
      for (xmlNode* p : subs(sub(sp, "txBody"), "p")) {
        for (xmlNode* r : subs(p, "r")) {
          xmlNode* t = sub(r, "t");
          if (!t) continue;
          // libxml2 returns a copy that belongs to the caller, hence the xmlFree below.
          xmlChar* raw = xmlNodeGetContent(t);
          std::string text = raw ? reinterpret_cast<const char*>(raw) : "";
          xmlFree(raw);
          // The search works run by run, so a phrase split over two runs, for instance by a bold
          // word, is not found.
          if (text.find(old_text) == std::string::npos) continue;
          std::string out;
          std::size_t pos = 0;
          // The search continues behind each match in the old text, so inserted text is not
          // searched again: replacing "a" by "aa" in "aba" gives "aabaa" and ends.
          for (std::size_t at; (at = text.find(old_text, pos)) != std::string::npos; pos = at + old_text.size())
            out += text.substr(pos, at - pos) + new_text;
          out += text.substr(pos);
          // Cleared first and then added, because xmlNodeSetContent reads its argument as XML with
          // entities, while xmlNodeAddContent takes it literally. An "&" in the new text thus
          // survives.
          xmlNodeSetContent(t, nullptr);
          xmlNodeAddContent(t, X(out));
          changed = true;
        }
      }
    }
    d.pkg.touch(slide);
    return changed ? "update_text: done" : "update_text: text not found";
  }
  // Accepted, so that a list containing it still runs, but nothing in the deck changes.
  if (action == "update_notes") return "update_notes: skipped (Keynote compatibility)";
  if (action == "reorder_slides") {
    const json::array* order = array_field(op, "order");
    if (!order || order->empty()) return "reorder_slides: skipped (no order)";
    // Together with the range check and the `seen` set below, this ensures that the list names
    // each slide once. A gap or a repeat would lose a slide from the deck.
    if (order->size() != count) return "reorder_slides: order length mismatch";
    std::vector<std::size_t> idx;
    std::set<std::size_t> seen;
    for (const auto& v : *order) {
      if (!v.is_int64() || v.as_int64() < 0 || static_cast<std::size_t>(v.as_int64()) >= count ||
          !seen.insert(static_cast<std::size_t>(v.as_int64())).second)
        return "reorder_slides: invalid order (each index from 0 to " + std::to_string(count - 1) + " once)";
      idx.push_back(static_cast<std::size_t>(v.as_int64()));
    }
    // Entry k of the order is the old index of the slide that comes to place k: [2, 0, 1] puts the
    // third slide first. The unlinked nodes are held by `ids` alone until they are added back.
    auto ids = slide_ids(d);
    // Fetched before the unlinking, which clears each node's parent. The list is not empty here,
    // since the order is not and both have the same length.
    xmlNode* list = ids.front()->parent;
    for (xmlNode* n : ids) xmlUnlinkNode(n);
    for (std::size_t k : idx) xmlAddChild(list, ids[k]);
    d.pkg.touch(d.main);
    return "reorder_slides: done";
  }
  if (action == "style_slide") {
    const auto i = int_of(op, "slide_index");
    if (!i) return "style_slide: skipped (no slide_index)";
    const json::object& style = object_of(op, "style");
    if (style.empty()) return "style_slide: skipped (no style)";
    if (*i < 0 || static_cast<std::size_t>(*i) >= count) return "style_slide: invalid index " + std::to_string(*i);
    apply_slide_style(d, slide_parts(d)[static_cast<std::size_t>(*i)], style);
    return "style_slide: done (index " + std::to_string(*i) + ")";
  }
  if (action == "style_all") {
    const json::object& style = object_of(op, "style");
    if (style.empty()) return "style_all: skipped (no style)";
    // The same style is checked again for each slide, so a bad value throws on the first one,
    // before any slide has changed.
    for (const auto& slide : slide_parts(d)) apply_slide_style(d, slide, style);
    return "style_all: done (" + std::to_string(count) + " slides)";
  }
  return "unknown operation: " + action;
}

}  // namespace
}  // namespace deck

// Checks arguments and paths first, so that refusals are answered before any work starts. The deck
// is then built in build_off_loop, and the file is registered once it is written.
boost::asio::awaitable<std::string> handle_create_presentation(tools::ToolContext& ctx, const json::object& args) {
  const std::string title = trimmed(string_arg(args, "title"));
  if (title.empty()) co_return "Error: 'title' is required.";
  json::array slides;
  if (const auto* v = args.if_contains("slides"); v && v->is_array()) slides = v->as_array();
  const std::string source_file = trimmed(string_arg(args, "source_file"));
  if (!source_file.empty()) {
    // Slides read from a source file replace those passed in "slides".
    SourceArray source = read_source_array(source_file, "slide");
    if (!source.error.empty()) co_return source.error;
    slides = std::move(source.items);
  }
  if (slides.empty()) co_return "Error: 'slides' or 'source_file' is required.";
  const fs::path dir = documents_dir();
  std::string filename = trimmed(string_arg(args, "filename"));
  // "deck" becomes "deck.pptx". The length test comes first because substr would throw for a name
  // shorter than the ending.
  if (!filename.empty() && !(filename.size() >= 5 && filename.substr(filename.size() - 5) == ".pptx")) filename += ".pptx";
  const fs::path wanted = filename.empty() ? dir / sanitize_filename(title, ".pptx") : dir / filename;
  if (auto refused = sandbox_refusal(deduplicate_filename(wanted))) co_return *refused;
  std::optional<fs::path> template_file;
  if (const std::string t = trimmed(string_arg(args, "template")); !t.empty()) {
    template_file = resolve_doc_path(t);
    if (!template_file) co_return "Error: template file not found: " + t;
    if (auto refused = sandbox_refusal(*template_file)) co_return *refused;
  }
  // One entry per slide, empty where there is no picture, so that pictures[i] belongs to slides[i]
  // inside the job.
  std::vector<std::optional<fs::path>> pictures;
  for (const auto& s : slides) {
    pictures.push_back(s.is_object() ? deck::slide_picture(s.as_object()) : std::nullopt);
    if (pictures.back())
      if (auto refused = sandbox_refusal(*pictures.back())) co_return *refused;
  }
  json::object style;
  if (const auto* v = args.if_contains("style"); v && v->is_object()) style = v->as_object();

  // The job refers to this coroutine's locals. They stay alive because the coroutine is suspended
  // at the co_await until the result is there.
  Built built = co_await build_off_loop(ctx, "Presentation creation", [&](const tools::JobStop& stop) -> fs::path {
    deck::Deck d = template_file ? deck::load(*template_file) : deck::from_package(office::Package::from_parts(deck::default_deck_parts()));
    // A template keeps its masters, layouts and theme; its slides go.
    while (!deck::slide_ids(d).empty()) deck::remove_slide(d, 0);
    for (std::size_t i = 0; i < slides.size(); ++i) {
      // A stop request is noticed between slides, so the slide in progress is still finished.
      if (stop.requested()) throw std::runtime_error("stopped");
      if (!slides[i].is_object()) throw std::runtime_error("slide " + std::to_string(i + 1) + " is not an object");
      deck::build_slide(d, slides[i].as_object(), i, title, style, pictures[i]);
    }
    return write_output(wanted, [&](const fs::path& tmp) { deck::save_pptx(d, tmp); });
  });
  // Tested before the failure text, so that a stop is not reported as an error in creating the
  // deck.
  if (built.stopped) co_return "Error: Stopped before the presentation was created";
  if (!built.failure.empty()) co_return "Error creating presentation: " + built.failure;
  const std::string abs = fs::absolute(built.path).string();
  co_await register_document_in_db(built.path.stem().string(), abs, "pptx");
  co_return "Presentation created: **" + built.path.filename().string() + "**\nSlides: " + std::to_string(slides.size()) +
      "\nPath: `" + abs + "`";
}

boost::asio::awaitable<std::string> handle_edit_presentation(tools::ToolContext& ctx, const json::object& args) {
  EditTarget target = edit_target(args, ".pptx");
  if (!target.error.empty()) co_return target.error;
  const json::array& ops = target.ops;
  const std::optional<fs::path> resolved = target.file;

  // Filled in by the job for success and for errors alike. The job's own return value is not used:
  // an empty outcome just tells that it was stopped.
  std::string answer;
  auto outcome = co_await tools::run_stoppable(ctx, [&](const tools::JobStop&) -> std::string {
    // Optional, so that the deck can be loaded inside one try block and still be there for the two
    // after it, each with its own error text.
    std::optional<deck::Deck> d;
    try {
      d.emplace(deck::load(*resolved));
    } catch (const std::exception& e) {
      answer = std::string("Error opening presentation: ") + e.what();
      return {};
    }
    std::string entries;
    try {
      for (const auto& op : ops) {
        if (!op.is_object()) throw std::runtime_error("an operation is not an object: " + json::serialize(op));
        // Results are joined in the order of the operations, for example "add_slide: done
        // ('Intro'); update_text: text not found".
        entries += (entries.empty() ? "" : "; ") + deck::edit_one(*d, op.as_object());
      }
    } catch (const std::exception& e) {
      // A bad colour or a missing layout fails the whole call; the deck on disk stays.
      answer = std::string("Error: ") + e.what();
      return {};
    }
    try {
      // Reached when no operation threw. It saves even if some were skipped, and a failure leaves
      // the file on disk as it was.
      deck::save_in_place(*d);
    } catch (const std::exception& e) {
      answer = std::string("Error saving presentation: ") + e.what();
      return {};
    }
    answer = "Presentation edited: **" + resolved->filename().string() + "**\nOperations: " + entries;
    return {};
  });
  if (!outcome) co_return "Error: Stopped before the presentation was edited";
  co_return answer;
}

// Ties the tool names to the handlers above.
tools::HandlerMap presentation_handlers() {
  tools::HandlerMap map;
  map["create_presentation"] = tools::HandlerEntry{handle_create_presentation, true};
  map["edit_presentation"] = tools::HandlerEntry{handle_edit_presentation, true};
  return map;
}

}  // namespace vexo::skills
