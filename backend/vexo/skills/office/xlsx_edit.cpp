/*
 * Applies edits given as JSON operations to an Excel package by changing its XML trees in place.
 * Impl::apply picks the operation by its type; the operation finds its sheet, reaches cells
 * through row_node and cell_node, and marks the sheet touched. Where a sheet's text allows, a
 * light scan notes where its rows lie and a row is parsed when an edit reaches it, so code that
 * walks the rows in the tree must bring the waiting ones in first. Shared strings and styles are
 * loaded on first use. finish() must follow the last edit, since it writes the row-read sheets
 * back.
 */
#include "vexo/skills/office/xlsx_edit.h"

#include <libxml/xmlIO.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <boost/json.hpp>

#include "vexo/skills/deck_xml.h"
#include "vexo/skills/office/scratch_chart.h"
#include "vexo/skills/office/value_text.h"

namespace vexo::office::xlsx {

namespace json = boost::json;

namespace {

constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// The grid of an .xlsx sheet, whose last cell is XFD1048576. The parsers below give 0 for anything
// beyond it, so a reference that parsed lies on the sheet.
constexpr int kMaxRow = 1'048'576;
constexpr int kMaxCol = 16'384;
// Past this many rows reached at once, a sheet read by rows is parsed whole.
constexpr std::size_t kRowsTakenSingly = 256;

namespace deck_xml = ::vexo::skills::deck_xml;
using deck_xml::named;
using deck_xml::sub;
using deck_xml::subs;

// libxml2 takes its text as unsigned char. The pointer borrows the string's memory; a temporary
// passed straight into a call lives until that call has returned, which is how it is used here.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const xmlChar* X(const std::string& s) { return X(s.c_str()); }

// A missing attribute and an empty one both give an empty text. Code that has to tell them apart
// calls plain_attr itself.
std::string attr(const xmlNode* n, const char* name) { return deck_xml::plain_attr(n, name).value_or(""); }
void set_attr(xmlNode* n, const char* name, const std::string& value) { xmlSetProp(n, X(name), X(value)); }
void drop_attr(xmlNode* n, const char* name) { xmlUnsetProp(n, X(name)); }

// xmlNodeGetContent returns a copy that the caller must release with xmlFree, so it is moved into
// a std::string here.
std::string node_text(xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// Unlinking comes first so that the parent and the siblings do not keep pointers to the freed
// node. A loop that may call this has to take n->next beforehand.
void unlink_free(xmlNode* n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

// Characters XML cannot hold are written as the workbook escapes them (_xHHHH_).
std::string xml_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Tab, line feed and carriage return are allowed in XML and stay. Byte 7 becomes _x0007_. The
    // bytes of non-ASCII UTF-8 characters are 0x80 or more and pass unchanged.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      // The escape is seven characters long, and the eighth place holds the terminating NUL.
      char buf[8];
      std::snprintf(buf, sizeof buf, "_x%04X_", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The order of a parent's children in the schema; a new child goes after every sibling that
// comes before it there.
const std::vector<std::string> kWorksheetOrder = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr", "sheetProtection",
    "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate", "customSheetViews", "mergeCells",
    "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions", "pageMargins",
    "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors",
    "smartTags", "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls",
    "webPublishItems", "tableParts", "extLst"};
const std::vector<std::string> kWorkbookOrder = {
    "fileVersion", "fileSharing", "workbookPr", "workbookProtection", "bookViews", "sheets", "functionGroups",
    "externalReferences", "definedNames", "calcPr", "oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr",
    "smartTagTypes", "webPublishing", "fileRecoveryPr", "webPublishObjects", "extLst"};
const std::vector<std::string> kStylesOrder = {"numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs",
                                               "cellStyles", "dxfs", "tableStyles", "colors", "extLst"};

// The place of a node in the schema's list, from 0. An element the list does not name gets the
// list's size, which is more than the rank of any named one, so insert_ordered does not count it
// among those that come before a listed child.
std::size_t order_of(const std::vector<std::string>& order, const xmlNode* n) {
  if (n->type != XML_ELEMENT_NODE) return 0;
  const auto it = std::find(order.begin(), order.end(), reinterpret_cast<const char*>(n->name));
  return it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
}

// The element takes its parent's namespace, so it is written with the same prefix or default
// namespace as its surroundings. It is not linked yet: the caller has to place it or free it.
xmlNode* new_element(xmlNode* parent, const char* name) { return xmlNewDocNode(parent->doc, parent->ns, X(name), nullptr); }

// A new child placed by the schema's order.
xmlNode* insert_ordered(xmlNode* parent, const char* name, const std::vector<std::string>& order) {
  xmlNode* n = new_element(parent, name);
  const auto it = std::find(order.begin(), order.end(), name);
  const std::size_t rank = static_cast<std::size_t>(it - order.begin());
  xmlNode* after = nullptr;
  // The last sibling whose rank is not higher wins. In a sheet with sheetData (5) and
  // conditionalFormatting (16), a new mergeCells (14) goes right after sheetData. Equal ranks
  // count too, so a second conditionalFormatting lands behind the first.
  for (xmlNode* c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && order_of(order, c) <= rank) after = c;
  if (after) return xmlAddNextSibling(after, n);
  // No sibling has to come before the new child, so it takes the first place.
  if (parent->children) return xmlAddPrevSibling(parent->children, n);
  return xmlAddChild(parent, n);
}
// For elements a parent holds once: the existing child is reused, and one is made at its place in
// the order when there is none.
xmlNode* ensure_ordered(xmlNode* parent, const char* name, const std::vector<std::string>& order) {
  if (xmlNode* n = sub(parent, name)) return n;
  return insert_ordered(parent, name, order);
}

// ---- Cell references ----

int parse_letters(std::string_view s) {
  // Gives the 1-based column of A to XFD in either case, and 0 for anything else. AB is 1 * 26 + 2
  // = 28. Three letters keep the sum small: ZZZ is 18278, which the last line refuses.
  if (s.empty() || s.size() > 3) return 0;
  int col = 0;
  for (char ch : s) {
    const char u = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    if (u < 'A' || u > 'Z') return 0;
    col = col * 26 + (u - 'A' + 1);
  }
  return col <= kMaxCol ? col : 0;
}
// Gives a 1-based row number, or 0 when the text is anything but digits within the sheet's range.
// Seven digits are enough for 1048576 and cannot overflow an int. The check of p refuses 12a,
// where from_chars would stop after 12 and report success.
int parse_number(std::string_view s) {
  if (s.empty() || s.size() > 7) return 0;
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 1 || n > kMaxRow) return 0;
  return n;
}
// The inverse of parse_letters, for 1-based columns. 52 gives 51 % 26 = 25, a Z, then 51 / 26 = 1,
// an A: AZ. A column of 0 gives an empty text.
std::string letters(int col) {
  std::string s;
  for (int c = col; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}
std::string cell_name(int row, int col) { return letters(col) + std::to_string(row); }

// Rows and columns count from 1 in this code, which leaves 0 free to mean none. The chart
// namespace counts from 0, so add_chart takes one off when it hands cells over.
struct CellRef {
  int row = 0, col = 0;
};
// Dollar signs are dropped first, so $B$7 and b7 both give row 7, column 2. The text is then split
// after its letters; B has no number and 7 no letters, so neither is a cell.
std::optional<CellRef> parse_cell(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != '$') t += c;
  std::size_t i = 0;
  while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) ++i;
  const int col = parse_letters(std::string_view(t).substr(0, i));
  const int row = parse_number(std::string_view(t).substr(i));
  if (!col || !row) return std::nullopt;
  return CellRef{row, col};
}
// The form for input that must be valid: what is the operation's name and opens the error message.
CellRef need_cell(const std::string& what, const std::string& s) {
  auto c = parse_cell(s);
  if (!c) throw std::runtime_error(what + ": invalid cell reference '" + s + "'");
  return *c;
}

// A block of cells; whole columns (A:C) leave the rows open, whole rows (1:3) the columns.
struct Area {
  // Both ends are inclusive, and parse_area makes sure that r1 <= r2 and c1 <= c2. An open side
  // still holds 1 and the sheet's limit, so the numbers can be compared without looking at the
  // flags.
  int r1 = 1, c1 = 1, r2 = 1, c2 = 1;
  bool all_rows = false;
  bool all_cols = false;
};
std::optional<Area> parse_area(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != '$' && c != ' ') t += c;
  const auto colon = t.find(':');
  // A text without a colon is taken as both corners, so B2 gives an area of one cell.
  const std::string a = t.substr(0, colon), b = colon == std::string::npos ? a : t.substr(colon + 1);
  if (auto x = parse_cell(a)) {
    auto y = parse_cell(b);
    if (!y) return std::nullopt;
    // The corners may come in any order: C5:A2 becomes rows 2 to 5, columns 1 to 3.
    return Area{std::min(x->row, y->row), std::min(x->col, y->col), std::max(x->row, y->row), std::max(x->col, y->col)};
  }
  // A lone A or 3 is not an area; a whole column or row has to be written A:A or 3:3. A mixed pair
  // such as A:3 falls through both tries below and gives nothing.
  if (colon == std::string::npos) return std::nullopt;
  if (int ca = parse_letters(a), cb = parse_letters(b); ca && cb)
    return Area{1, std::min(ca, cb), kMaxRow, std::max(ca, cb), true, false};
  if (int ra = parse_number(a), rb = parse_number(b); ra && rb)
    return Area{std::min(ra, rb), 1, std::max(ra, rb), kMaxCol, false, true};
  return std::nullopt;
}
Area need_area(const std::string& what, const std::string& s) {
  auto a = parse_area(s);
  if (!a) throw std::runtime_error(what + ": invalid range '" + s + "'");
  return *a;
}
// Writes an area in the shape it was read in, without dollar signs: A:C stays A:C instead of
// becoming A1:C1048576, and a block of one cell is written without a colon.
std::string area_text(const Area& a) {
  if (a.all_rows) return letters(a.c1) + ":" + letters(a.c2);
  if (a.all_cols) return std::to_string(a.r1) + ":" + std::to_string(a.r2);
  if (a.r1 == a.r2 && a.c1 == a.c2) return cell_name(a.r1, a.c1);
  return cell_name(a.r1, a.c1) + ":" + cell_name(a.r2, a.c2);
}
// Two blocks meet when, on both axes, neither ends before the other begins; one shared cell is
// enough.
bool overlaps(const Area& a, const Area& b) { return a.r1 <= b.r2 && b.r1 <= a.r2 && a.c1 <= b.c2 && b.c1 <= a.c2; }

// A range after a row or column is inserted (delta +1) or deleted (delta −1) at `at`; nothing
// when the range lay wholly in a deleted line.
std::optional<Area> shifted(Area a, bool rows, int at, int delta) {
  // A side that is open spans the whole sheet, so A:C is unchanged by an inserted or deleted row.
  if (rows ? a.all_rows : a.all_cols) return a;
  // The references let one piece of code move either axis. With at = 5, an insertion turns 5-8
  // into 6-9 and 3-8 into 3-9; a deletion turns 6-8 into 5-7, 5-8 into 5-7 and 3-8 into 3-7.
  int& lo = rows ? a.r1 : a.c1;
  int& hi = rows ? a.r2 : a.c2;
  if (delta > 0) {
    if (lo >= at) ++lo, ++hi;
    else if (hi >= at) ++hi;
  } else {
    if (lo == at && hi == at) return std::nullopt;
    if (lo > at) --lo, --hi;
    else if (hi >= at) --hi;
  }
  return a;
}

// ---- JSON fields ----

std::string str_field(const json::object& op, const char* key, const std::string& fallback = "") {
  // An explicit null counts as absent and gives the fallback, while an empty string is returned as
  // it is. Other kinds are turned into text, so a number 5 given for a text field reads as 5.
  const auto* v = op.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (v->is_string()) return std::string(v->as_string());
  return value_text(*v);
}
// Takes a number, or a string that is a number from end to end: "12.5" is accepted, "12px" and "
// 12" give nothing.
std::optional<double> num_field(const json::object& op, const char* key) {
  const auto* v = op.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) return v->to_number<double>();
  if (v->is_string()) {
    const std::string s(v->as_string());
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size()) return d;
  }
  return std::nullopt;
}
// An integer field; nothing when absent or not a whole number.
std::optional<long long> int_field(const json::object& op, const char* key) {
  auto d = num_field(op, key);
  // The bound keeps the cast to long long in range, and the finite check turns away inf and nan.
  // 3.0 and "3" pass, 2.5 does not.
  if (!d || !std::isfinite(*d) || std::floor(*d) != *d || std::fabs(*d) > 1e12) return std::nullopt;
  return static_cast<long long>(*d);
}
// JSON true is the one value that counts: a missing field, the string "true" and the number 1 all
// give false.
bool bool_field(const json::object& op, const char* key) {
  const auto* v = op.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}
// Whole numbers are written without a point, so 3.0 gives 3 where value_text gives 3.0. Below 1e15
// a whole double converts to long long exactly; larger ones take the shortest round-trip form.
std::string number_text(double d) {
  if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}
// Widths and heights keep the form value_text gives a double: 15 is written as 15.0.
std::string width_text(double d) { return value_text(json::value(d)); }

// "FF0000", "#ff0000" and "80FF0000" as an ARGB colour; anything else ends the edit.
std::string argb(const std::string& what, std::string c) {
  // The # is taken off first so that it does not count towards the length. Six digits get FF for
  // full opacity in front, so #ff0000 becomes FFFF0000; eight digits keep their own alpha. An
  // empty text fails the length check.
  if (!c.empty() && c.front() == '#') c.erase(0, 1);
  const bool hex = std::all_of(c.begin(), c.end(), [](unsigned char ch) { return std::isxdigit(ch); });
  if (!hex || (c.size() != 6 && c.size() != 8)) throw std::runtime_error(what + ": invalid colour '" + c + "'");
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return c.size() == 6 ? "FF" + c : c;
}

// ---- Sheet names ----

void check_sheet_name(const std::string& name) {
  if (name.empty()) throw std::runtime_error("a sheet name cannot be empty");
  if (name.find_first_of("\\*?:/[]") != std::string::npos)
    throw std::runtime_error("invalid sheet name '" + name + "': it may not contain \\ * ? : / [ ]");
  std::size_t cps = 0;
  // Counts characters and not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
  // skipped. Übersicht takes ten bytes and counts as nine.
  for (unsigned char c : name) cps += (c & 0xC0) != 0x80;
  if (cps > 31) throw std::runtime_error("invalid sheet name '" + name + "': longer than 31 characters");
  if (name.front() == '\'' || name.back() == '\'')
    throw std::runtime_error("invalid sheet name '" + name + "': it may not begin or end with an apostrophe");
}
// Folds A to Z and leaves other bytes alone, so UTF-8 sequences stay intact. It is used to compare
// sheet names and chart kinds.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// The built-in number formats that a format text names.
const std::map<std::string, int> kBuiltinFormats = {
    {"General", 0},         {"0", 1},          {"0.00", 2},     {"#,##0", 3},        {"#,##0.00", 4},
    {"0%", 9},              {"0.00%", 10},     {"0.00E+00", 11}, {"# ?/?", 12},      {"# ?\?/?\?", 13},
    {"mm-dd-yy", 14},       {"d-mmm-yy", 15},  {"d-mmm", 16},   {"mmm-yy", 17},      {"h:mm AM/PM", 18},
    {"h:mm:ss AM/PM", 19},  {"h:mm", 20},      {"h:mm:ss", 21}, {"m/d/yy h:mm", 22}, {"#,##0 ;(#,##0)", 37},
    {"mm:ss", 45},          {"[h]:mm:ss", 46}, {"mmss.0", 47},  {"##0.0E+0", 48},    {"@", 49}};

// The unformatted XML of a node. add_unique uses it as the key under which identical style items
// are found.
std::string dump(xmlNode* n) {
  xmlBuffer* buf = xmlBufferCreate();
  xmlNodeDump(buf, n->doc, n, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return out;
}

// A node as UTF-8 XML text, written as its document's serialization writes it.
std::string dump_utf8(xmlNode* n) {
  // No converter: the text stays UTF-8, and the "UTF-8" given below keeps libxml2 from
  // writing non-ASCII characters as references.
  xmlOutputBuffer* out = xmlAllocOutputBuffer(nullptr);
  if (!out) throw std::runtime_error("cannot serialize XML");
  xmlNodeDumpOutput(out, n->doc, n, 0, 0, "UTF-8");
  xmlOutputBufferFlush(out);
  // The text is copied out before the close, which frees the buffer it lies in.
  std::string text(reinterpret_cast<const char*>(xmlOutputBufferGetContent(out)), xmlOutputBufferGetSize(out));
  xmlOutputBufferClose(out);
  return text;
}

// kind tells which field counts: number for num and for boolean (0 or 1), text for str and err.
// With none neither is meaningful.
struct Value {
  enum Kind { none, num, str, boolean, err } kind = none;
  double number = 0;
  std::string text;
};

// ---- A sheet's rows read as text ----

// Where one row lies in a sheet's text, and the first and last column of its cells (0 when
// it holds none).
struct RowText {
  // Byte offsets into the sheet's text; end is just past the row's end tag, so the half-open span
  // from begin to end is the whole element.
  std::size_t begin = 0, end = 0;
  int first_col = 0, last_col = 0;
};

// The rows of a sheet's text, found without building them, and where its sheetData content
// begins and ends. A row is only parsed when an edit reaches it; the others are written back
// as they were.
struct SheetText {
  std::size_t content_begin = 0;  // just after the sheetData start tag
  std::size_t content_end = 0;    // where its end tag begins
  std::map<int, RowText> rows;
};

// x:row and row both give row, so a sheet that writes its elements with a prefix is scanned in the
// same way.
std::string_view local_name(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Reads the sheet's markup up to the end of sheetData as plain elements, attributes and text.
// Nothing when the text holds what this reading leaves to the XML parser: a DOCTYPE, CDATA,
// comments or processing instructions within the sheet data, a reference (r) missing,
// malformed or written with character references, rows out of order, unbalanced tags. The
// sheet is then parsed whole.
std::optional<SheetText> scan_sheet_text(std::string_view x) {
  SheetText out;
  // The names are views into x, so x must stay unchanged during the scan. The result itself holds
  // offsets and numbers and does not depend on x's address.
  std::vector<std::string_view> open;  // element names from the root down
  std::size_t i = 0;
  // 0 while outside; once sheetData has opened it is 2, since sheetData is accepted as a child of
  // the root. The size of open equals it whenever the scan stands directly inside sheetData.
  int data_depth = 0;  // the depth of sheetData once inside it
  int prev_row = 0;
  // Points into out.rows while a row element is open. A std::map does not move its entries, so the
  // pointer outlasts later insertions.
  RowText* row = nullptr;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < x.size()) {
    const std::size_t lt = x.find('<', i);
    if (lt == std::string_view::npos) return std::nullopt;
    // Text directly in sheetData may only be blanks.
    if (data_depth && static_cast<int>(open.size()) == data_depth) {
      // Between rows the spans of the rows are all that is written back, so other text found here
      // would be lost.
      for (std::size_t k = i; k < lt; ++k)
        if (!space(x[k])) return std::nullopt;
    }
    i = lt;
    // Before sheetData a comment is skipped whole, as a tag-like text inside it must not be read
    // as markup. Inside sheetData it falls through to the refusal below.
    if (x.compare(i, 4, "<!--") == 0 && !data_depth) {
      const std::size_t end = x.find("-->", i + 4);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 3;
      continue;
    }
    if (x.compare(i, 2, "<?") == 0 && open.empty()) {
      const std::size_t end = x.find("?>", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
      continue;
    }
    if (i + 1 >= x.size() || x[i + 1] == '!' || x[i + 1] == '?') return std::nullopt;
    if (x[i + 1] == '/') {
      const std::size_t gt = x.find('>', i + 2);
      if (gt == std::string_view::npos || open.empty()) return std::nullopt;
      std::string_view name = x.substr(i + 2, gt - i - 2);
      while (!name.empty() && space(name.back())) name.remove_suffix(1);
      // The end tag must match the innermost open element, compared with its prefix, or the sheet
      // goes to the XML parser.
      if (name != open.back()) return std::nullopt;
      // The end tag of sheetData ends the scan. What follows it is not looked at here; it is
      // checked when read_by_rows parses the sheet without its rows.
      if (data_depth && static_cast<int>(open.size()) == data_depth) {
        out.content_end = i;
        return out;
      }
      open.pop_back();
      i = gt + 1;
      // The pop has brought the depth back to sheetData's, so the element just closed was the row,
      // and it ends after this tag.
      if (row && static_cast<int>(open.size()) == data_depth) row->end = i, row = nullptr;
      continue;
    }
    // A start tag: its name, then its attributes.
    std::size_t k = i + 1;
    while (k < x.size() && !space(x[k]) && x[k] != '/' && x[k] != '>') ++k;
    const std::string_view name = x.substr(i + 1, k - i - 1);
    if (name.empty()) return std::nullopt;
    std::optional<std::string_view> ref;
    bool empty = false;
    for (;;) {
      while (k < x.size() && space(x[k])) ++k;
      if (k >= x.size()) return std::nullopt;
      if (x[k] == '>') break;
      if (x[k] == '/') {
        if (k + 1 >= x.size() || x[k + 1] != '>') return std::nullopt;
        empty = true;
        ++k;
        break;
      }
      const std::size_t a = k;
      while (k < x.size() && !space(x[k]) && x[k] != '=' && x[k] != '>' && x[k] != '/') ++k;
      const std::string_view attr_name = x.substr(a, k - a);
      while (k < x.size() && space(x[k])) ++k;
      if (attr_name.empty() || k >= x.size() || x[k] != '=') return std::nullopt;
      ++k;
      while (k < x.size() && space(x[k])) ++k;
      if (k >= x.size() || (x[k] != '"' && x[k] != '\'')) return std::nullopt;
      const std::size_t close = x.find(x[k], k + 1);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view value = x.substr(k + 1, close - k - 1);
      // A raw < is not allowed in an attribute value, but a > is. That is why values are stepped
      // over by their quotes instead of searching for the tag's end.
      if (value.find('<') != std::string_view::npos) return std::nullopt;
      // The name is compared with its prefix, so an attribute such as x:r is not mistaken for the
      // reference.
      if (attr_name == "r") ref = value;
      k = close + 1;
    }
    // k stands on the > in both cases, since the branch for an empty element has stepped over the
    // slash.
    const std::size_t tag_end = k + 1;
    const int depth = static_cast<int>(open.size()) + 1;  // of this element
    const std::string_view local = local_name(name);
    if (depth == 1 && local != "worksheet") return std::nullopt;
    if (!data_depth && depth == 2 && local == "sheetData") {
      if (empty) return std::nullopt;  // no rows: nothing to leave unparsed
      data_depth = depth;
      out.content_begin = tag_end;
    } else if (data_depth && depth == data_depth + 1) {
      if (local != "row" || !ref || ref->find('&') != std::string_view::npos) return std::nullopt;
      const int r = parse_number(*ref);
      // Row numbers must rise strictly. This rules out duplicates, which would share one map
      // entry, and makes the map's order the order of the rows in the text.
      if (!r || r <= prev_row) return std::nullopt;
      prev_row = r;
      row = &out.rows[r];
      row->begin = i;
      if (empty) row->end = tag_end, row = nullptr;
    } else if (data_depth && depth == data_depth + 2 && local == "c") {
      if (!ref || ref->find('&') != std::string_view::npos) return std::nullopt;
      const auto cell = parse_cell(*ref);
      // A cell has to name the row it lies in; C7 inside row 8 sends the whole sheet to the
      // parser.
      if (!cell || cell->row != prev_row) return std::nullopt;
      // The parent at this depth is an open row, so row is set. The cells' columns are not
      // required to rise, hence the minimum and maximum; 0 means that no cell has been seen yet.
      row->first_col = row->first_col ? std::min(row->first_col, cell->col) : cell->col;
      row->last_col = std::max(row->last_col, cell->col);
    }
    // An empty element has no end tag to take it off again, so it is not put on the stack.
    if (!empty) open.push_back(name);
    i = tag_end;
  }
  // The text ran out before sheetData was closed.
  return std::nullopt;
}

}  // namespace

// A worksheet as the editor holds it. doc, root, data and the nodes in rows point into one tree,
// either own or the package's. A row number is in rows or in pending but not in both: take_row
// moves it from one to the other. text must not change while pending holds offsets into it.
struct Sheet {
  std::string name;
  std::string part;
  xmlDoc* doc = nullptr;
  xmlNode* root = nullptr;
  xmlNode* data = nullptr;
  std::map<int, xmlNode*> rows;  // the rows in the tree
  // Set by the operations that change the sheet. finish() passes over sheets without it, so one
  // that was merely read, for a chart's data say, is not written again.
  bool touched = false;
  // A sheet read by rows: its tree holds everything but the rows not yet reached, which stay
  // in `text`. Such a sheet owns its tree; any other is the package's.
  XmlDoc own;
  std::string text;
  std::map<int, RowText> pending;
};

struct Editor::Impl {
  // Held by reference, so the package has to outlive the editor.
  Package& pkg;
  std::string book_part;
  std::string folder;  // of the workbook part, with its "/"
  xmlDoc* book = nullptr;
  xmlNode* book_root = nullptr;
  // Sheets are kept behind pointers that stay put while others are loaded: add_chart holds one
  // sheet by reference while its ranges bring in more.
  std::map<std::string, std::unique_ptr<Sheet>> loaded;  // by part
  std::set<std::string> new_sheets;                      // parts added by add_sheet

  // Shared strings, read on first use.
  bool sst_ready = false;
  std::string sst_part;
  xmlNode* sst_root = nullptr;
  // The texts by their shared string index; text_index leads back from a text to its first index.
  // Both have to grow together with the si elements in the tree.
  std::vector<std::string> texts;
  std::unordered_map<std::string, int> text_index;

  // Styles, read on first use; each list's items by their XML, to reuse identical ones.
  bool styles_ready = false;
  std::string styles_part;
  xmlNode* styles_root = nullptr;
  std::map<std::string, std::map<std::string, int>> item_index;

  // Set once a formula has been written. finish() then asks for a recalculation, because such a
  // cell has no stored result.
  bool formulas = false;

  explicit Impl(Package& p) : pkg(p) {
    book_part = pkg.main_part();
    book = pkg.xml(book_part);
    book_root = xmlDocGetRootElement(book);
    // The main part of another kind of Office file, such as a Word document, is turned away here
    // before anything is changed.
    if (!named(book_root, "workbook") || !sub(book_root, "sheets")) throw std::runtime_error("not an Excel workbook");
    const auto slash = book_part.rfind('/');
    // For xl/workbook.xml this is xl/, and new parts are named below it; a workbook part at the
    // package's root gives an empty text.
    folder = slash == std::string::npos ? "" : book_part.substr(0, slash + 1);
  }

  // ---- Workbook ----

  std::vector<xmlNode*> sheet_entries() { return subs(sub(book_root, "sheets"), "sheet"); }

  std::string sheet_rel_id(xmlNode* entry) { return deck_xml::rel_attr(entry, "id"); }

  Sheet& sheet_of(xmlNode* entry) {
    // The workbook names a sheet's part indirectly: the entry holds a relationship id, and the
    // relationship of that id leads to the part, which is the key in loaded.
    const std::string rid = sheet_rel_id(entry);
    std::optional<std::string> part;
    for (const auto& r : pkg.relationships(book_part))
      if (r.id == rid) part = pkg.target_part(book_part, r);
    if (!part || !pkg.has(*part)) throw std::runtime_error("sheet '" + attr(entry, "name") + "' has no part");
    auto& slot = loaded[*part];
    if (!slot) {
      slot = std::make_unique<Sheet>();
      Sheet& s = *slot;
      s.part = *part;
      // A part made by add_sheet already lives in the package as a tree and has no rows worth
      // leaving unparsed, so it takes the ordinary way.
      if (!new_sheets.contains(*part)) read_by_rows(s);
      // own is still empty when the sheet was not read by rows; the package then parses the part
      // and keeps the tree.
      if (!s.own) s.doc = pkg.xml(*part);
      s.root = xmlDocGetRootElement(s.doc);
      // The workbook's list may also name a chart sheet, whose root is another element and which
      // holds no cells.
      if (!named(s.root, "worksheet")) throw std::runtime_error("sheet '" + attr(entry, "name") + "' is not a worksheet");
      s.data = ensure_ordered(s.root, "sheetData", kWorksheetOrder);
      index_rows(s);
    }
    // Set at every call and not just on loading, because rename_sheet changes the workbook's entry
    // and leaves the loaded sheet alone.
    slot->name = attr(entry, "name");
    return *slot;
  }

  // Reads the sheet's tree without its rows, when its text allows (else leaves `s` as it was).
  void read_by_rows(Sheet& s) {
    std::string text = pkg.bytes(s.part);
    auto scanned = scan_sheet_text(text);
    if (!scanned) return;
    // Cuts out everything between the tags of sheetData. What remains is a complete document with
    // an empty sheetData, and the parser checks all of it.
    const std::string skeleton = text.substr(0, scanned->content_begin) + text.substr(scanned->content_end);
    XmlDoc doc = parse_part(skeleton, s.part);
    xmlNode* data = sub(xmlDocGetRootElement(doc.get()), "sheetData");
    // The scan and the parser must agree that sheetData is there and empty. Up to here s is
    // unchanged, so returning leaves the sheet to be parsed whole.
    if (!data || data->children) return;
    s.own = std::move(doc);
    s.doc = s.own.get();
    // Moving the text keeps its characters in place relative to its start, so the offsets found by
    // the scan remain valid.
    s.text = std::move(text);
    s.pending = std::move(scanned->rows);
  }

  // Parses one waiting row into the tree.
  static void take_row(Sheet& s, std::map<int, RowText>::iterator it) {
    const RowText& t = it->second;
    const auto invalid = [&] { return std::runtime_error("row " + std::to_string(it->first) + " of the sheet is not valid XML"); };
    xmlNode* list = nullptr;
    try {
      list = parse_fragment(s.data, s.text.substr(t.begin, t.end - t.begin));
    } catch (const std::runtime_error&) {
      throw invalid();
    }
    // The span must yield exactly one row element. The scan checks tags but not entities or the
    // like, so a fault in a row's content comes to light here.
    if (!named(list, "row") || list->next) {
      xmlFreeNodeList(list);
      throw invalid();
    }
    // Appended without regard to its number. For a sheet read by rows the order in the tree does
    // not matter, since sheet_text writes the rows in the order of the two maps.
    xmlAddChild(s.data, list);
    s.rows[it->first] = list;
    // Erased last, because t and the row number are read from this entry until here.
    s.pending.erase(it);
  }
  static void take_rows(Sheet& s, int r1, int r2) {
    // The iterator moves on before take_row erases its entry, and erasing from a map leaves the
    // other iterators valid.
    for (auto it = s.pending.lower_bound(r1); it != s.pending.end() && it->first <= r2;) take_row(s, it++);
  }

  // The sheet's text: the tree's, with the waiting rows in their places.
  static std::string sheet_text(Sheet& s) {
    // The rows in the tree are taken out for a moment and a marker comment is put in their place.
    // The document is then serialized around that marker, and the rows are merged from both
    // sources and set in where it stands.
    std::vector<xmlNode*> kids;
    for (xmlNode* n = s.data->children; n; n = n->next) kids.push_back(n);
    for (xmlNode* n : kids) xmlUnlinkNode(n);
    std::string marker;
    std::string text;
    // The marker must occur once, or the rows could land elsewhere. If the sheet already contains
    // a comment rows-0, the next round tries rows-1, and so on.
    for (unsigned k = 0;; ++k) {
      marker = "rows-" + std::to_string(k);
      xmlNode* comment = xmlNewDocComment(s.doc, X(marker));
      xmlAddChild(s.data, comment);
      text = serialize(s.doc);
      unlink_free(comment);
      marker = "<!--" + marker + "-->";
      if (text.find(marker) == text.rfind(marker)) break;
    }
    // The rows go back into the tree in their former order, so the sheet can still be edited after
    // its text was taken.
    for (xmlNode* n : kids) xmlAddChild(s.data, n);
    std::string rows;
    rows.reserve(s.text.size());
    auto tree = s.rows.begin();
    // Merges two maps that are both sorted by row number and share no number. With 1, 2 and 5
    // waiting and 3 in the tree, the rows come out as 1, 2, 3, 5. Waiting rows are copied byte for
    // byte.
    for (auto it = s.pending.begin(); it != s.pending.end() || tree != s.rows.end();) {
      if (tree == s.rows.end() || (it != s.pending.end() && it->first < tree->first)) {
        rows.append(s.text, it->second.begin, it->second.end - it->second.begin);
        ++it;
      } else {
        rows += dump_utf8(tree->second);
        ++tree;
      }
    }
    const std::size_t at = text.find(marker);
    return text.substr(0, at) + rows + text.substr(at + marker.size());
  }

  // Brings every waiting row into the tree, for the operations that go through all of them:
  // the whole sheet is parsed as it now stands and becomes the package's tree.
  void take_all_rows(Sheet& s) {
    if (!s.own) return;
    // sheet_text needs the sheet's own tree, its text and its waiting rows, so it has to run
    // before they are cleared below.
    pkg.set_xml(s.part, parse_part(sheet_text(s), s.part));
    // This frees the tree that root, data and rows point into. All of them are set again below,
    // and a node that a caller took from the sheet before this call is no longer valid.
    s.own.reset();
    s.text.clear();
    s.pending.clear();
    s.doc = pkg.xml(s.part);
    s.root = xmlDocGetRootElement(s.doc);
    s.data = ensure_ordered(s.root, "sheetData", kWorksheetOrder);
    index_rows(s);
  }

  // The 0-based position of the active sheet. A missing, unreadable or out-of-range activeTab
  // gives the first sheet.
  int active_tab() {
    const long long n = static_cast<long long>(sheet_entries().size());
    long long tab = 0;
    if (xmlNode* v = sub(sub(book_root, "bookViews"), "workbookView")) {
      const std::string t = attr(v, "activeTab");
      if (!t.empty()) std::from_chars(t.data(), t.data() + t.size(), tab);
    }
    return static_cast<int>(tab >= 0 && tab < n ? tab : 0);
  }

  // The name must match exactly, case included; null when there is no such sheet.
  xmlNode* entry_named(const std::string& name) {
    for (xmlNode* e : sheet_entries())
      if (attr(e, "name") == name) return e;
    return nullptr;
  }

  Sheet& target_sheet(const json::object& op) {
    const std::string name = str_field(op, "sheet");
    // A given name that matches no sheet is treated like a missing one: the operation then works
    // on the active sheet.
    if (!name.empty())
      if (xmlNode* e = entry_named(name)) return sheet_of(e);
    const auto entries = sheet_entries();
    if (entries.empty()) throw std::runtime_error("the workbook has no sheet");
    return sheet_of(entries[static_cast<std::size_t>(active_tab())]);
  }

  // ---- Rows and cells ----

  static int node_row(xmlNode* row) { return parse_number(attr(row, "r")); }
  static int node_col(xmlNode* c) {
    // The usual cell reference, one text of capital letters and digits, is read in place.
    for (const xmlAttr* a = c->properties; a; a = a->next) {
      if (a->ns || std::strcmp(reinterpret_cast<const char*>(a->name), "r") != 0) continue;
      const xmlNode* t = a->children;
      // A break leaves the quick way, and the full parse below takes over. It copes with small
      // letters, dollar signs or a text split over several nodes, and gives 0 when the reference
      // cannot be read.
      if (!t || t->next || t->type != XML_TEXT_NODE || !t->content) break;
      const std::string_view ref(reinterpret_cast<const char*>(t->content));
      std::size_t i = 0;
      while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') ++i;
      if (i == ref.size() || ref[i] < '0' || ref[i] > '9') break;
      const int col = parse_letters(ref.substr(0, i));
      if (col && parse_number(ref.substr(i))) return col;
      break;
    }
    auto ref = parse_cell(attr(c, "r"));
    return ref ? ref->col : 0;
  }

  // Rebuilds the index from the tree and writes the references that the file may leave out. A row
  // without a number follows the row before it, and a cell without a reference follows the cell
  // before it: A1 and two bare cells become A1, B1 and C1. Later code finds rows and cells by
  // these references, so this has to run before it.
  static void index_rows(Sheet& s) {
    s.rows.clear();
    int prev = 0;
    for (xmlNode* row = s.data->children; row; row = row->next) {
      if (!named(row, "row")) continue;
      int r = node_row(row);
      if (!r) {
        r = prev + 1;
        set_attr(row, "r", std::to_string(r));
      }
      prev = r;
      s.rows[r] = row;
      int prev_col = 0;
      for (xmlNode* c = row->children; c; c = c->next) {
        if (!named(c, "c")) continue;
        int col = node_col(c);
        if (!col) {
          col = prev_col + 1;
          set_attr(c, "r", cell_name(r, col));
        }
        prev_col = col;
      }
    }
  }

  xmlNode* row_node(Sheet& s, int r, bool create) {
    // A waiting row is brought in before the tree is searched. Otherwise a row still lying in the
    // text would be made a second time, empty. The result is null only when the row does not exist
    // and create is false.
    if (auto it = s.pending.find(r); it != s.pending.end()) take_row(s, it);
    if (auto it = s.rows.find(r); it != s.rows.end()) return it->second;
    if (!create) return nullptr;
    xmlNode* row = new_element(s.data, "row");
    set_attr(row, "r", std::to_string(r));
    // The first row with a higher number; the new row goes in front of it, or at the end when
    // there is none.
    auto next = s.rows.upper_bound(r);
    if (next != s.rows.end()) xmlAddPrevSibling(next->second, row);
    else xmlAddChild(s.data, row);
    s.rows[r] = row;
    return row;
  }

  xmlNode* cell_node(Sheet& s, int r, int c, bool create) {
    xmlNode* row = row_node(s, r, create);
    if (!row) return nullptr;
    xmlNode* before = nullptr;
    // Goes through the row's cells from left to right and stops at the first one beyond column c,
    // in front of which a new cell belongs. The tree therefore has to keep its cells in column
    // order, as this insertion does.
    for (xmlNode* n = row->children; n; n = n->next) {
      if (!named(n, "c")) continue;
      const int col = node_col(n);
      if (col == c) return n;
      if (col > c) {
        before = n;
        break;
      }
    }
    if (!create) return nullptr;
    xmlNode* cell = new_element(row, "c");
    set_attr(cell, "r", cell_name(r, c));
    if (before) xmlAddPrevSibling(before, cell);
    else xmlAddChild(row, cell);
    // spans tells which columns the row's cells cover. The new cell may lie outside it, and the
    // attribute is optional, so it is dropped.
    drop_attr(row, "spans");
    return cell;
  }

  // The first and last row and column holding a cell element, in the tree or waiting; all 0
  // when there is none.
  static Area cell_bounds(const Sheet& s) {
    // 0 stands for not set yet, which works because rows and columns count from 1. Cell elements
    // count even when they hold nothing but a format. Waiting rows contribute the columns noted by
    // the scan and are not parsed.
    Area b{0, 0, 0, 0};
    const auto add = [&](int r, int first_col, int last_col) {
      b.r1 = b.r1 ? std::min(b.r1, r) : r;
      b.r2 = std::max(b.r2, r);
      b.c1 = b.c1 ? std::min(b.c1, first_col) : first_col;
      b.c2 = std::max(b.c2, last_col);
    };
    for (const auto& [r, row] : s.rows) {
      for (xmlNode* c = row->children; c; c = c->next) {
        if (!named(c, "c")) continue;
        const int col = node_col(c);
        add(r, col, col);
      }
    }
    for (const auto& [r, t] : s.pending)
      if (t.first_col) add(r, t.first_col, t.last_col);
    return b;
  }
  // The highest row and column holding a cell element; 0 when there is none.
  static std::pair<int, int> last_cell(const Sheet& s) {
    const Area b = cell_bounds(s);
    return {b.r2, b.c2};
  }
  // The used area: from the first to the last cell ("A1" when the sheet is empty).
  static Area used_area(const Sheet& s) {
    const Area b = cell_bounds(s);
    if (!b.r1) return Area{};
    return b;
  }
  // A range with open rows or columns closed at the sheet's last cell.
  // Its rows are brought into the tree: one by one when few, else the whole sheet at once.
  Area bounded(Sheet& s, Area a) {
    // An open side reaches down or across the whole sheet, so everything is brought in first. This
    // may replace the sheet's tree, so callers have to look up nodes after bounded() and not
    // before.
    if (a.all_rows || a.all_cols) {
      take_all_rows(s);
      const auto [lr, lc] = last_cell(s);
      // A:C on a sheet whose last cell is in row 20 becomes A1:C20. On an empty sheet last_cell
      // gives 0, and the maximum keeps the area at row 1.
      if (a.all_rows) a.r2 = std::max(1, lr), a.all_rows = false;
      if (a.all_cols) a.c2 = std::max(1, lc), a.all_cols = false;
    }
    const auto from = s.pending.lower_bound(a.r1);
    std::size_t waiting = 0;
    // The count stops one past the limit, so a range over a long sheet does not walk all its
    // waiting rows just to be counted.
    for (auto it = from; it != s.pending.end() && it->first <= a.r2 && waiting <= kRowsTakenSingly; ++it) ++waiting;
    if (waiting > kRowsTakenSingly) take_all_rows(s);
    else take_rows(s, a.r1, a.r2);
    return a;
  }

  // Removes formula, value, inline text and the type that says how to read them. The s attribute
  // and other children stay, so the cell keeps its format.
  static void clear_value(xmlNode* c) {
    for (xmlNode* n = c->children; n;) {
      xmlNode* next = n->next;
      if (named(n, "f") || named(n, "v") || named(n, "is")) unlink_free(n);
      n = next;
    }
    drop_attr(c, "t");
  }

  // ---- Shared strings ----

  void load_strings() {
    if (sst_ready) return;
    sst_ready = true;
    if (auto r = pkg.relationship_of_type(book_part, rel::type("sharedStrings")))
      if (auto part = pkg.target_part(book_part, *r); part && pkg.has(*part)) sst_part = *part;
    // A workbook without shared strings gets an empty table. It takes three steps: the part, the
    // workbook's relationship to it and its content type.
    if (sst_part.empty()) {
      sst_part = folder + "sharedStrings.xml";
      if (pkg.has(sst_part)) sst_part = pkg.free_part_name(folder + "sharedStrings", ".xml");
      XmlDoc d = parse_part(std::string("<sst xmlns=\"") + kMainNs + "\" count=\"0\" uniqueCount=\"0\"/>", sst_part);
      pkg.set_xml(sst_part, std::move(d));
      pkg.add_relationship(book_part, rel::type("sharedStrings"), "/" + sst_part);
      pkg.set_override_type(sst_part, "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
    }
    sst_root = xmlDocGetRootElement(pkg.xml(sst_part));
    for (xmlNode* si : subs(sst_root, "si")) {
      std::string text;
      collect_text(si, text);
      // emplace keeps the first index when a text occurs twice, while texts receives every entry.
      // Positions in texts thus match the indices that cells already use.
      text_index.emplace(text, static_cast<int>(texts.size()));
      texts.push_back(std::move(text));
    }
  }
  // Joins the plain text and that of the formatted runs: runs Net and  total give Net total. Other
  // children, such as phonetic readings, are left out.
  static void collect_text(xmlNode* n, std::string& out) {
    for (xmlNode* c = n->children; c; c = c->next) {
      if (named(c, "t")) out += node_text(c);
      else if (named(c, "r")) collect_text(c, out);
    }
  }
  int string_index(const std::string& text) {
    load_strings();
    if (auto it = text_index.find(text); it != text_index.end()) return it->second;
    xmlNode* si = xmlNewChild(sst_root, sst_root->ns, X("si"), nullptr);
    // xmlNewTextChild escapes & and < in the text, whereas xmlNewChild would read an & as the
    // start of an entity.
    xmlNode* t = xmlNewTextChild(si, sst_root->ns, X("t"), X(xml_safe(text)));
    // Blanks at the ends are kept on reading when xml:space says so; without it they may be
    // dropped.
    if (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                          std::isspace(static_cast<unsigned char>(text.back()))))
      xmlSetProp(t, X("xml:space"), X("preserve"));
    pkg.touch(sst_part);
    // The new si was added at the end of the table, so its index is the number of texts before it.
    const int idx = static_cast<int>(texts.size());
    texts.push_back(text);
    text_index.emplace(text, idx);
    return idx;
  }

  // ---- Cell values ----

  Value read(xmlNode* c) {
    Value out;
    // A cell that does not exist reads as none, the same as one that is there without a value, so
    // callers can pass on what cell_node returned.
    if (!c) return out;
    const std::string t = attr(c, "t");
    xmlNode* v = sub(c, "v");
    if (t == "inlineStr") {
      if (xmlNode* is = sub(c, "is")) {
        out.kind = Value::str;
        collect_text(is, out.text);
      }
      return out;
    }
    if (!v) {
      // A formula without a stored result, such as one written by this editor, reads as its own
      // text with = in front.
      if (xmlNode* f = sub(c, "f")) out.kind = Value::str, out.text = "=" + node_text(f);
      return out;
    }
    const std::string raw = node_text(v);
    if (t == "s") {
      load_strings();
      // Stays -1 when the text is no number. An index outside the table gives an empty text and
      // not an error.
      int idx = -1;
      std::from_chars(raw.data(), raw.data() + raw.size(), idx);
      out.kind = Value::str;
      if (idx >= 0 && static_cast<std::size_t>(idx) < texts.size()) out.text = texts[static_cast<std::size_t>(idx)];
    } else if (t == "str") {
      out.kind = Value::str, out.text = raw;
    } else if (t == "b") {
      out.kind = Value::boolean, out.number = raw == "1" ? 1 : 0;
    } else if (t == "e") {
      out.kind = Value::err, out.text = raw;
    } else {
      // No type, or type n, means a number.
      out.kind = Value::num;
      std::from_chars(raw.data(), raw.data() + raw.size(), out.number);
    }
    return out;
  }

  void write_formula(xmlNode* c, std::string formula) {
    clear_value(c);
    // The file stores formulas without the leading =, so SUM(A1:A3) and =SUM(A1:A3) end up the
    // same. One = is removed.
    if (!formula.empty() && formula.front() == '=') formula.erase(0, 1);
    xmlNewTextChild(c, c->ns, X("f"), X(xml_safe(formula)));
    formulas = true;
  }

  void write(Sheet& s, int r, int col, const json::value& v) {
    xmlNode* c = cell_node(s, r, col, true);
    s.touched = true;
    // The old content goes first, whatever it was. For null the work ends there: the cell is left
    // empty but keeps its format.
    clear_value(c);
    if (v.is_null()) return;
    // Text that begins with = becomes a formula here as well, so set_cell, set_range and add_row
    // can all write formulas.
    if (v.is_string() && !v.as_string().empty() && v.as_string().front() == '=') {
      write_formula(c, std::string(v.as_string()));
    } else if (v.is_bool()) {
      set_attr(c, "t", "b");
      xmlNewChild(c, c->ns, X("v"), X(v.as_bool() ? "1" : "0"));
    } else if (v.is_number()) {
      // A double goes through number_text, so 3.0 is stored as 3; an integer is written digit by
      // digit and loses nothing.
      const std::string text = v.is_double() ? number_text(v.as_double()) : value_text(v);
      xmlNewChild(c, c->ns, X("v"), X(text));
    } else {
      // Arrays and objects are stored as their JSON text. The cell holds the index of the shared
      // string, not the text.
      const std::string text = v.is_string() ? std::string(v.as_string()) : json::serialize(v);
      set_attr(c, "t", "s");
      xmlNewChild(c, c->ns, X("v"), X(std::to_string(string_index(text))));
    }
  }

  // ---- Styles ----

  void load_styles() {
    if (styles_ready) return;
    styles_ready = true;
    if (auto r = pkg.relationship_of_type(book_part, rel::type("styles")))
      if (auto part = pkg.target_part(book_part, *r); part && pkg.has(*part)) styles_part = *part;
    // A workbook without styles gets the least that cells can refer to. Excel reserves the first
    // two fills for none and gray125, so added fills start at index 2, and format 0 is the default
    // of cells without an s attribute.
    if (styles_part.empty()) {
      styles_part = folder + "styles.xml";
      if (pkg.has(styles_part)) styles_part = pkg.free_part_name(folder + "styles", ".xml");
      XmlDoc d = parse_part(std::string("<styleSheet xmlns=\"") + kMainNs +
                                "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
                                "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
                                "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/>"
                                "<bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" "
                                "fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf "
                                "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
                                "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
                                "</styleSheet>",
                            styles_part);
      pkg.set_xml(styles_part, std::move(d));
      pkg.add_relationship(book_part, rel::type("styles"), "/" + styles_part);
      pkg.set_override_type(styles_part, "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
    }
    styles_root = xmlDocGetRootElement(pkg.xml(styles_part));
    if (!named(styles_root, "styleSheet")) throw std::runtime_error("the workbook's styles are not a style sheet");
  }

  xmlNode* style_list(const char* name) {
    load_styles();
    return ensure_ordered(styles_root, name, kStylesOrder);
  }

  // The index of an item equal to `item` in the list, appending it when there is none;
  // `item` is consumed.
  int add_unique(const char* list_name, const char* item_name, xmlNode* item) {
    // Cells and formats refer to style items by position. Items are therefore appended at the end
    // and not moved, and an identical one is reused so that repeated edits do not lengthen the
    // list.
    xmlNode* list = style_list(list_name);
    auto& index = item_index[list_name];
    const auto items = subs(list, item_name);
    // Built once for each list, on first use, and kept up to date below. With identical items in
    // the file, the first one is found.
    if (index.empty()) {
      for (std::size_t i = 0; i < items.size(); ++i) index.emplace(dump(items[i]), static_cast<int>(i));
    }
    const std::string key = dump(item);
    if (auto it = index.find(key); it != index.end()) {
      // The item was not linked anywhere, so it has to be freed when an equal one exists.
      xmlFreeNode(item);
      return it->second;
    }
    xmlAddChild(list, item);
    const int idx = static_cast<int>(items.size());
    index.emplace(key, idx);
    set_attr(list, "count", std::to_string(idx + 1));
    pkg.touch(styles_part);
    return idx;
  }

  // Makes an unlinked element in the style sheet's document and namespace, so that its text can
  // match that of items already in a list.
  xmlNode* style_node(const char* name) {
    load_styles();
    return xmlNewDocNode(styles_root->doc, styles_root->ns, X(name), nullptr);
  }

  int number_format_id(const std::string& code) {
    if (auto it = kBuiltinFormats.find(code); it != kBuiltinFormats.end()) return it->second;
    load_styles();
    // Numbers below 164 are reserved for built-in formats. A new format gets one more than the
    // highest in use: with 164 and 170 in the file it becomes 171.
    int next = 164;
    if (xmlNode* list = sub(styles_root, "numFmts")) {
      for (xmlNode* f : subs(list, "numFmt")) {
        int id = 0;
        const std::string t = attr(f, "numFmtId");
        std::from_chars(t.data(), t.data() + t.size(), id);
        // The same format text is already defined, so its number is reused and the styles stay
        // unchanged.
        if (attr(f, "formatCode") == code) return id;
        next = std::max(next, id + 1);
      }
    }
    xmlNode* list = style_list("numFmts");
    xmlNode* f = xmlNewChild(list, list->ns, X("numFmt"), nullptr);
    set_attr(f, "numFmtId", std::to_string(next));
    set_attr(f, "formatCode", code);
    set_attr(list, "count", std::to_string(subs(list, "numFmt").size()));
    pkg.touch(styles_part);
    return next;
  }

  // In a cell's solid fill the visible colour is fgColor, while Excel takes bgColor for the solid
  // fill of a conditional format. Both are set, so the node serves format_cells and
  // conditional_format alike. It is returned unlinked, for the caller to place.
  xmlNode* solid_fill(const std::string& rgb) {
    xmlNode* fill = style_node("fill");
    xmlNode* pattern = xmlNewChild(fill, fill->ns, X("patternFill"), nullptr);
    set_attr(pattern, "patternType", "solid");
    set_attr(xmlNewChild(pattern, fill->ns, X("fgColor"), nullptr), "rgb", rgb);
    set_attr(xmlNewChild(pattern, fill->ns, X("bgColor"), nullptr), "rgb", rgb);
    return fill;
  }

  // ---- Operations ----

  std::string apply(const json::object& op) {
    // An operation returns one line that tells what it did or why it was skipped. Arguments that
    // cannot be used end in an exception. An unknown type changes nothing and is named in the
    // answer.
    const std::string type = str_field(op, "type");
    if (type == "set_cell") return set_cell(op);
    if (type == "set_range") return set_range(op);
    if (type == "add_row") return add_row(op);
    if (type == "delete_row") return line_op(op, true, false);
    if (type == "delete_column") return line_op(op, false, false);
    if (type == "insert_row") return line_op(op, true, true);
    if (type == "insert_column") return line_op(op, false, true);
    if (type == "add_sheet") return add_sheet(op);
    if (type == "remove_sheet") return remove_sheet(op);
    if (type == "rename_sheet") return rename_sheet(op);
    if (type == "set_formula") return set_formula(op);
    if (type == "format_cells") return format_cells(op);
    if (type == "merge_cells") return merge_cells(op);
    if (type == "unmerge_cells") return unmerge_cells(op);
    if (type == "freeze_panes") return freeze_panes(op);
    if (type == "auto_filter") return auto_filter(op);
    if (type == "column_width") return column_width(op);
    if (type == "row_height") return row_height(op);
    if (type == "add_chart") return add_chart(op);
    if (type == "conditional_format") return conditional_format(op);
    if (type == "sort") return sort(op);
    return "unknown operation: " + type;
  }

  std::string set_cell(const json::object& op) {
    const std::string cell = str_field(op, "cell");
    if (cell.empty()) return "set_cell: skipped (no cell)";
    // The reference is checked before the sheet is looked up, so a bad one fails without loading
    // anything.
    const CellRef at = need_cell("set_cell", cell);
    Sheet& s = target_sheet(op);
    const json::value* v = op.if_contains("value");
    // A missing value counts as null and empties the cell, which the answer then shows as None.
    const json::value value = v ? *v : json::value(nullptr);
    write(s, at.row, at.col, value);
    return "set_cell: " + cell + "=" + value_text(value);
  }

  // Writes rows of values from a cell; the number of rows.
  std::size_t write_rows(Sheet& s, CellRef at, const json::array& data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      const int r = at.row + static_cast<int>(i);
      if (r > kMaxRow) throw std::runtime_error("the data runs past the last row of a sheet");
      // An item that is not an array is a row of one cell: [[1, 2], 3] written at B2 fills B2, C2
      // and B3.
      if (data[i].is_array()) {
        const auto& cells = data[i].as_array();
        for (std::size_t j = 0; j < cells.size(); ++j) {
          if (at.col + static_cast<int>(j) > kMaxCol) throw std::runtime_error("the data runs past the last column of a sheet");
          write(s, r, at.col + static_cast<int>(j), cells[j]);
        }
      } else {
        write(s, r, at.col, data[i]);
      }
    }
    return data.size();
  }

  std::string set_range(const json::object& op) {
    const auto* d = op.if_contains("data");
    if (!d || !d->is_array() || d->as_array().empty()) return "set_range: skipped (no data)";
    const std::string start = str_field(op, "start_cell", "A1");
    const CellRef at = need_cell("set_range", start);
    Sheet& s = target_sheet(op);
    const std::size_t n = write_rows(s, at, d->as_array());
    return "set_range: " + std::to_string(n) + " rows from " + start;
  }

  std::string add_row(const json::object& op) {
    // Data that is missing or not an array leaves the list empty, and the answer then tells of 0
    // cells.
    json::array cells;
    if (const auto* d = op.if_contains("data"); d && d->is_array()) cells = d->as_array();
    Sheet& s = target_sheet(op);
    // The row after the last one that holds a cell element, counting waiting rows and cells that
    // carry just a format. An empty sheet gives 0 + 1, the first row.
    const int row = last_cell(s).first + 1;
    if (row > kMaxRow) throw std::runtime_error("add_row: the sheet is full");
    for (std::size_t j = 0; j < cells.size(); ++j) {
      if (static_cast<int>(j) + 1 > kMaxCol) throw std::runtime_error("add_row: too many cells");
      write(s, row, static_cast<int>(j) + 1, cells[j]);
    }
    s.touched = true;
    return "add_row: " + std::to_string(cells.size()) + " cells";
  }

  // ---- Rows and columns moved ----

  void shift_ranges(Sheet& s, bool rows, int at, int delta) {
    // Moves the areas of an attribute that may list several, separated by blanks. With row 3
    // deleted, A1:A5 C3 becomes A1:A4. The answer is false when no area is left, and the caller
    // then removes the element.
    const auto shift_attr = [&](xmlNode* n, const char* name) -> bool {
      std::string out;
      std::string list = attr(n, name);
      std::size_t pos = 0;
      while (pos <= list.size()) {
        const auto end = std::min(list.find(' ', pos), list.size());
        const std::string piece = list.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty()) continue;
        auto a = parse_area(piece);
        // A piece that does not parse as an area is kept as it stands.
        if (!a) {
          out += (out.empty() ? "" : " ") + piece;
          continue;
        }
        if (auto moved = shifted(*a, rows, at, delta)) out += (out.empty() ? "" : " ") + area_text(*moved);
      }
      if (out.empty()) return false;
      set_attr(n, name, out);
      return true;
    };
    // With a child name, the attribute sits on the children: those left without an area go, the
    // container goes when none remains, and its count is renewed if it had one. Without a child
    // name, the attribute is on the element itself. The next node is taken beforehand because the
    // current one may be freed.
    const auto shift_children = [&](const char* parent_name, const char* child, const char* attr_name) {
      for (xmlNode* parent = s.root->children; parent;) {
        xmlNode* next_parent = parent->next;
        if (named(parent, parent_name)) {
          if (!child) {
            if (!shift_attr(parent, attr_name)) unlink_free(parent);
          } else {
            for (xmlNode* n = parent->children; n;) {
              xmlNode* next = n->next;
              if (named(n, child) && !shift_attr(n, attr_name)) unlink_free(n);
              n = next;
            }
            if (subs(parent, child).empty()) unlink_free(parent);
            else if (deck_xml::plain_attr(parent, "count")) set_attr(parent, "count", std::to_string(subs(parent, child).size()));
          }
        }
        parent = next_parent;
      }
    };
    shift_children("mergeCells", "mergeCell", "ref");
    shift_children("conditionalFormatting", nullptr, "sqref");
    shift_children("autoFilter", nullptr, "ref");
    shift_children("hyperlinks", "hyperlink", "ref");
    // Column definitions cover spans of columns, so they are left alone when a row moves.
    if (!rows) {
      if (xmlNode* cols = sub(s.root, "cols")) {
        for (xmlNode* c = cols->children; c;) {
          xmlNode* next = c->next;
          if (named(c, "col")) {
            const int lo = std::atoi(attr(c, "min").c_str()), hi = std::atoi(attr(c, "max").c_str());
            // The span is put into an area of one row so that shifted() can move it. With column 3
            // deleted, a definition for 2 to 5 becomes 2 to 4, and one for 3 alone is removed.
            auto moved = shifted(Area{1, lo, 1, hi}, false, at, delta);
            if (!moved) {
              unlink_free(c);
            } else {
              // An insertion may push a definition past the last column; it is held at the sheet's
              // edge.
              set_attr(c, "min", std::to_string(std::min(moved->c1, kMaxCol)));
              set_attr(c, "max", std::to_string(std::min(moved->c2, kMaxCol)));
            }
          }
          c = next;
        }
        if (subs(cols, "col").empty()) unlink_free(cols);
      }
    }
  }

  std::string line_op(const json::object& op, bool rows, bool insert) {
    const char* field = rows ? "row" : "column";
    const std::string word = rows ? "row" : "col";
    const std::string name = std::string(insert ? "insert_" : "delete_") + (rows ? "row" : "column");
    Sheet& s = target_sheet(op);
    // Every row from the changed line on may need new references, so no row can stay unparsed.
    take_all_rows(s);
    const auto given = int_field(op, field);
    const auto [last_row, last_col] = last_cell(s);
    const long long last = std::max(1, rows ? last_row : last_col);
    if (!insert) {
      // Deleting a line outside the used part of the sheet is answered with a message, whereas
      // inserting at a place that is not on the sheet throws.
      if (!given || *given < 1 || *given > last) return name + ": invalid " + (rows ? "row " : "column ") + str_field(op, field, "None");
    } else if (given && (*given < 1 || *given > (rows ? kMaxRow : kMaxCol))) {
      throw std::runtime_error(name + ": invalid " + (rows ? "row " : "column ") + std::to_string(*given));
    }
    // An insertion without a position goes before the first line. A deletion without one has
    // already returned above.
    const int at = static_cast<int>(given.value_or(1));
    const int delta = insert ? 1 : -1;
    s.touched = true;
    if (rows) {
      if (!insert) {
        // s.rows still points to the freed row until index_rows() rebuilds it below. That is why
        // the loop that follows walks the tree and not the index.
        if (auto it = s.rows.find(at); it != s.rows.end()) unlink_free(it->second);
      }
      // Rows below move by one, from the far end so that no two rows share a number.
      for (xmlNode* row = s.data->children; row; row = row->next) {
        if (!named(row, "row")) continue;
        const int r = node_row(row);
        if ((insert && r >= at) || (!insert && r > at)) {
          set_attr(row, "r", std::to_string(r + delta));
          for (xmlNode* c = row->children; c; c = c->next)
            if (named(c, "c")) set_attr(c, "r", cell_name(r + delta, node_col(c)));
        }
      }
      // The row numbers are the index's keys and have changed, so it is built anew.
      index_rows(s);
    } else {
      // Moving columns changes the cells' references but not the rows, so the index stays valid.
      // With column 2 deleted, B5 is removed and C5 becomes B5. The spans no longer fit and are
      // dropped.
      for (auto& [r, row] : s.rows) {
        drop_attr(row, "spans");
        for (xmlNode* c = row->children; c;) {
          xmlNode* next = c->next;
          if (named(c, "c")) {
            const int col = node_col(c);
            if (!insert && col == at) unlink_free(c);
            else if ((insert && col >= at) || (!insert && col > at)) set_attr(c, "r", cell_name(r, col + delta));
          }
          c = next;
        }
      }
    }
    // The cells are done; merged ranges, conditional formats, the filter, hyperlinks and column
    // definitions follow by the same step.
    shift_ranges(s, rows, at, delta);
    if (insert) return name + ": at " + word + " " + std::to_string(at);
    return name + ": " + word + " " + std::to_string(at);
  }

  // ---- Sheets ----

  std::string add_sheet(const json::object& op) {
    const std::string wanted = str_field(op, "name", "Sheet");
    std::string name = wanted;
    // Excel takes Data and data for the same sheet name, so the comparison ignores the case of
    // ASCII letters.
    const auto taken = [&](const std::string& n) {
      for (xmlNode* e : sheet_entries())
        if (lower_ascii(attr(e, "name")) == lower_ascii(n)) return true;
      return false;
    };
    if (taken(name)) {
      // Numbers are tried from 1 until a name is free: with Data and Data1 present, a request for
      // Data gives Data2.
      for (int i = 1;; ++i) {
        if (!taken(wanted + std::to_string(i))) {
          name = wanted + std::to_string(i);
          break;
        }
      }
    }
    check_sheet_name(name);
    // sheetId has to be unique in the workbook and is independent of the sheet's position, so the
    // new one is one above the highest.
    long long max_id = 0;
    for (xmlNode* e : sheet_entries()) max_id = std::max(max_id, std::atoll(attr(e, "sheetId").c_str()));
    const std::string part = pkg.free_part_name(folder + "worksheets/sheet", ".xml");
    pkg.set_xml(part, parse_part(std::string("<worksheet xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs +
                                     "\"><sheetData/><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" "
                                     "bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/></worksheet>",
                                 part));
    // Tells sheet_of to use the tree just stored in the package instead of scanning the part's
    // bytes.
    new_sheets.insert(part);
    pkg.set_override_type(part, "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
    // The relationship comes before the workbook's entry, which needs its id.
    const std::string rid = pkg.add_relationship(book_part, rel::type("worksheet"), "/" + part);
    xmlNode* sheets = sub(book_root, "sheets");
    xmlNode* e = xmlNewChild(sheets, sheets->ns, X("sheet"), nullptr);
    set_attr(e, "name", name);
    set_attr(e, "sheetId", std::to_string(max_id + 1));
    xmlSetNsProp(e, rel_ns(book_root), X("id"), X(rid));
    pkg.touch(book_part);
    return "add_sheet: '" + wanted + "'";
  }

  // A workbook or sheet may bind the relationships namespace to any prefix. The existing
  // declaration is used, and r is declared only when there is none.
  xmlNs* rel_ns(xmlNode* root) {
    if (xmlNs* ns = xmlSearchNsByHref(root->doc, root, X(kRelNs))) return ns;
    return xmlNewNs(root, X(kRelNs), X("r"));
  }

  std::string remove_sheet(const json::object& op) {
    const std::string name = str_field(op, "name");
    xmlNode* e = entry_named(name);
    if (!e) return "remove_sheet: '" + name + "' not found";
    auto entries = sheet_entries();
    if (entries.size() == 1) throw std::runtime_error("remove_sheet: a workbook must keep at least one sheet");
    // The position is taken while the sheet is still in the list; the names and views below are
    // adjusted by it.
    const int idx = static_cast<int>(std::find(entries.begin(), entries.end(), e) - entries.begin());
    const std::string rid = sheet_rel_id(e);
    // The loaded sheet is dropped, so that finish() does not write a part that no longer belongs
    // to the workbook.
    for (auto it = loaded.begin(); it != loaded.end(); ++it) {
      if (it->second->name == name) {
        loaded.erase(it);
        break;
      }
    }
    unlink_free(e);
    pkg.remove_relationship(book_part, rid);
    // Names scoped to a sheet follow the sheets' positions.
    if (xmlNode* names = sub(book_root, "definedNames")) {
      for (xmlNode* n = names->children; n;) {
        xmlNode* next = n->next;
        if (named(n, "definedName")) {
          if (auto local = deck_xml::plain_attr(n, "localSheetId")) {
            // With the sheet at position 1 removed, names scoped to 1 go with it, 2 becomes 1 and
            // 0 stays.
            const int id = std::atoi(local->c_str());
            if (id == idx) unlink_free(n);
            else if (id > idx) set_attr(n, "localSheetId", std::to_string(id - 1));
          }
        }
        n = next;
      }
      if (subs(names, "definedName").empty()) unlink_free(names);
    }
    const int count = static_cast<int>(entries.size()) - 1;
    if (xmlNode* views = sub(book_root, "bookViews")) {
      for (xmlNode* v : subs(views, "workbookView")) {
        for (const char* key : {"activeTab", "firstSheet"}) {
          if (auto t = deck_xml::plain_attr(v, key)) {
            int tab = std::atoi(t->c_str());
            // Views count sheets by position too. With sheet 1 of 0 to 2 removed, tab 2 becomes 1.
            // A tab on the removed sheet keeps its number and so shows the next one, unless it was
            // the last, when it steps back.
            if (tab > idx || tab >= count) tab = std::max(0, tab - 1);
            set_attr(v, key, std::to_string(tab));
          }
        }
      }
    }
    pkg.touch(book_part);
    return "remove_sheet: '" + name + "'";
  }

  std::string rename_sheet(const json::object& op) {
    const std::string old_name = str_field(op, "old_name"), new_name = str_field(op, "new_name");
    xmlNode* e = entry_named(old_name);
    if (!e) return "rename_sheet: '" + old_name + "' not found";
    check_sheet_name(new_name);
    // The sheet itself is left out of the comparison, so a rename that changes only the case, data
    // to Data, is allowed.
    for (xmlNode* other : sheet_entries())
      if (other != e && lower_ascii(attr(other, "name")) == lower_ascii(new_name))
        throw std::runtime_error("rename_sheet: a sheet named '" + new_name + "' already exists");
    set_attr(e, "name", new_name);
    pkg.touch(book_part);
    return "rename_sheet: '" + old_name + "' → '" + new_name + "'";
  }

  std::string set_formula(const json::object& op) {
    const std::string cell = str_field(op, "cell"), formula = str_field(op, "formula");
    if (cell.empty() || formula.empty()) return "set_formula: skipped (need cell and formula)";
    const CellRef at = need_cell("set_formula", cell);
    Sheet& s = target_sheet(op);
    // The formula may come with or without its leading =, since write_formula removes one.
    write_formula(cell_node(s, at.row, at.col, true), formula);
    s.touched = true;
    return "set_formula: " + cell + "=" + formula;
  }

  // ---- Formats ----

  std::string format_cells(const json::object& op) {
    const std::string range = str_field(op, "range");
    if (range.empty()) return "format_cells: skipped (no range)";
    Sheet& s = target_sheet(op);
    const Area a = bounded(s, need_area("format_cells", range));
    const auto* bold = op.if_contains("bold");
    const auto size = num_field(op, "font_size");
    const std::string font_color = str_field(op, "font_color");
    const std::string fill_color = str_field(op, "fill_color");
    const std::string number_format = str_field(op, "number_format");
    const json::object* align = nullptr;
    if (const auto* v = op.if_contains("alignment"); v && v->is_object()) align = &v->as_object();

    // An id that stays unset means that this side of the cell's format was not asked for and is
    // kept from the old format.
    std::optional<int> font_id, fill_id, format_id;
    if ((bold && bold->is_bool()) || size || !font_color.empty()) {
      xmlNode* font = style_node("font");
      if (bold && bold->is_bool() && bold->as_bool()) xmlNewChild(font, font->ns, X("b"), nullptr);
      // An explicit false writes b with val 0, which differs from leaving bold out of the request.
      if (bold && bold->is_bool() && !bold->as_bool()) set_attr(xmlNewChild(font, font->ns, X("b"), nullptr), "val", "0");
      if (size) set_attr(xmlNewChild(font, font->ns, X("sz"), nullptr), "val", number_text(*size));
      if (!font_color.empty()) {
        std::string c = argb("format_cells", font_color);
        set_attr(xmlNewChild(font, font->ns, X("color"), nullptr), "rgb", c);
      }
      font_id = add_unique("fonts", "font", font);
    }
    if (!fill_color.empty()) fill_id = add_unique("fills", "fill", solid_fill(argb("format_cells", fill_color)));
    if (!number_format.empty()) format_id = number_format_id(number_format);

    load_styles();
    xmlNode* xfs = style_list("cellXfs");
    // Cells that share an old format also share the new one, so a range of a thousand cells in
    // three formats builds three xf elements and not a thousand.
    std::map<int, int> made;  // old format → new
    int count = 0;
    for (int r = a.r1; r <= a.r2; ++r) {
      for (int c = a.c1; c <= a.c2; ++c) {
        // Missing cells are created, since an empty cell needs an element to carry a format.
        xmlNode* cell = cell_node(s, r, c, true);
        // A cell without an s attribute gives an empty text, which atoi reads as 0, the default
        // format.
        const int old = std::atoi(attr(cell, "s").c_str());
        auto it = made.find(old);
        if (it == made.end()) {
          // Listed again for each new format, because add_unique may have appended to the list in
          // the round before.
          const auto items = subs(xfs, "xf");
          // Starting from a copy keeps what the request does not mention, such as borders and
          // protection. An index outside the list starts from an empty xf.
          xmlNode* xf = old >= 0 && static_cast<std::size_t>(old) < items.size() ? xmlCopyNode(items[static_cast<std::size_t>(old)], 1)
                                                                                 : style_node("xf");
          for (const char* k : {"numFmtId", "fontId", "fillId", "borderId", "xfId"})
            if (!deck_xml::plain_attr(xf, k)) set_attr(xf, k, "0");
          if (font_id) set_attr(xf, "fontId", std::to_string(*font_id)), set_attr(xf, "applyFont", "1");
          if (fill_id) set_attr(xf, "fillId", std::to_string(*fill_id)), set_attr(xf, "applyFill", "1");
          if (format_id) set_attr(xf, "numFmtId", std::to_string(*format_id)), set_attr(xf, "applyNumberFormat", "1");
          if (align) {
            // A given alignment replaces the old one as a whole; settings it does not name are not
            // carried over.
            if (xmlNode* old_align = sub(xf, "alignment")) unlink_free(old_align);
            xmlNode* al = xmlNewDocNode(xf->doc, xf->ns, X("alignment"), nullptr);
            if (auto h = str_field(*align, "horizontal"); !h.empty()) set_attr(al, "horizontal", h);
            if (auto v = str_field(*align, "vertical"); !v.empty()) set_attr(al, "vertical", v);
            if (const auto* w = align->if_contains("wrap_text"); w && w->is_bool()) set_attr(al, "wrapText", w->as_bool() ? "1" : "0");
            // The schema wants alignment before protection within an xf, so it goes to the front.
            if (xf->children) xmlAddPrevSibling(xf->children, al);
            else xmlAddChild(xf, al);
            set_attr(xf, "applyAlignment", "1");
          }
          it = made.emplace(old, add_unique("cellXfs", "xf", xf)).first;
        }
        set_attr(cell, "s", std::to_string(it->second));
        ++count;
      }
    }
    s.touched = true;
    return "format_cells: " + std::to_string(count) + " cells formatted";
  }

  // Pairs each merge element with its parsed area, for comparing by corners and not by text.
  // References that do not parse are left out.
  std::vector<std::pair<xmlNode*, Area>> merges(Sheet& s) {
    std::vector<std::pair<xmlNode*, Area>> out;
    for (xmlNode* m : subs(sub(s.root, "mergeCells"), "mergeCell"))
      if (auto a = parse_area(attr(m, "ref"))) out.emplace_back(m, *a);
    return out;
  }

  std::string merge_cells(const json::object& op) {
    const std::string range = str_field(op, "range");
    if (range.empty()) return "merge_cells: skipped (no range)";
    Sheet& s = target_sheet(op);
    const Area a = bounded(s, need_area("merge_cells", range));
    // The overlap is looked for before anything is added, so a refused merge leaves the list of
    // merges as it was.
    for (const auto& [node, other] : merges(s))
      if (overlaps(a, other)) throw std::runtime_error("merge_cells: " + range + " overlaps the merged range " + attr(node, "ref"));
    xmlNode* list = ensure_ordered(s.root, "mergeCells", kWorksheetOrder);
    set_attr(xmlNewChild(list, list->ns, X("mergeCell"), nullptr), "ref", area_text(a));
    set_attr(list, "count", std::to_string(subs(list, "mergeCell").size()));
    // The top-left value stays; the others are cleared.
    for (auto it = s.rows.lower_bound(a.r1); it != s.rows.end() && it->first <= a.r2; ++it) {
      for (xmlNode* c = it->second->children; c; c = c->next) {
        if (!named(c, "c")) continue;
        const int col = node_col(c);
        // Only the content goes. The cell elements stay with their formats, which may carry the
        // borders of the merged block.
        if (col >= a.c1 && col <= a.c2 && !(it->first == a.r1 && col == a.c1)) clear_value(c);
      }
    }
    s.touched = true;
    return "merge_cells: " + range;
  }

  std::string unmerge_cells(const json::object& op) {
    const std::string range = str_field(op, "range");
    if (range.empty()) return "unmerge_cells: skipped (no range)";
    Sheet& s = target_sheet(op);
    const Area a = bounded(s, need_area("unmerge_cells", range));
    for (const auto& [node, other] : merges(s)) {
      // The whole block has to be named; a part of it is not enough. Since corners are compared,
      // $B$2:A1 also finds A1:B2.
      if (other.r1 == a.r1 && other.c1 == a.c1 && other.r2 == a.r2 && other.c2 == a.c2) {
        // The list is taken from the node before the node is freed. When its last entry has gone,
        // the list is removed as well.
        xmlNode* list = node->parent;
        unlink_free(node);
        if (subs(list, "mergeCell").empty()) unlink_free(list);
        else set_attr(list, "count", std::to_string(subs(list, "mergeCell").size()));
        s.touched = true;
        return "unmerge_cells: " + range;
      }
    }
    throw std::runtime_error("unmerge_cells: " + range + " is not a merged range");
  }

  std::string freeze_panes(const json::object& op) {
    const std::string cell = str_field(op, "cell");
    Sheet& s = target_sheet(op);
    std::optional<CellRef> at;
    if (!cell.empty()) at = need_cell("freeze_panes", cell);
    xmlNode* views = ensure_ordered(s.root, "sheetViews", kWorksheetOrder);
    xmlNode* view = sub(views, "sheetView");
    if (!view) {
      view = xmlNewChild(views, views->ns, X("sheetView"), nullptr);
      set_attr(view, "workbookViewId", "0");
    }
    // Removes the old pane and the selections that belong to one of its parts. A selection without
    // a pane attribute stays, as it is valid for an undivided sheet.
    for (xmlNode* n = view->children; n;) {
      xmlNode* next = n->next;
      if (named(n, "pane") || (named(n, "selection") && deck_xml::plain_attr(n, "pane"))) unlink_free(n);
      n = next;
    }
    s.touched = true;
    if (!at) return "freeze_panes: unfrozen";
    // Freezing at A1 would hold no row and no column, so no pane is written.
    if (at->row > 1 || at->col > 1) {
      xmlNode* pane = xmlNewDocNode(view->doc, view->ns, X("pane"), nullptr);
      // The split counts the lines held in place, those before the cell. B3 gives xSplit 1, ySplit
      // 2 and bottomRight as the active part; A3 gives ySplit 2 alone and bottomLeft.
      if (at->col > 1) set_attr(pane, "xSplit", std::to_string(at->col - 1));
      if (at->row > 1) set_attr(pane, "ySplit", std::to_string(at->row - 1));
      set_attr(pane, "topLeftCell", cell_name(at->row, at->col));
      const char* active = at->row > 1 && at->col > 1 ? "bottomRight" : at->row > 1 ? "bottomLeft" : "topRight";
      set_attr(pane, "activePane", active);
      set_attr(pane, "state", "frozen");
      // pane has to come before the selections in a sheetView.
      if (view->children) xmlAddPrevSibling(view->children, pane);
      else xmlAddChild(view, pane);
    }
    return "freeze_panes: frozen at " + cell;
  }

  std::string auto_filter(const json::object& op) {
    Sheet& s = target_sheet(op);
    const std::string range = str_field(op, "range");
    // Without a range the filter covers the used area, written with both corners even for one
    // cell. A given range is written back without dollar signs, its corners in order.
    const std::string ref = range.empty() ? [&] {
      const Area u = used_area(s);
      return cell_name(u.r1, u.c1) + ":" + cell_name(u.r2, u.c2);
    }()
                                          : area_text(need_area("auto_filter", range));
    xmlNode* f = ensure_ordered(s.root, "autoFilter", kWorksheetOrder);
    set_attr(f, "ref", ref);
    s.touched = true;
    return "auto_filter: " + ref;
  }

  std::string column_width(const json::object& op) {
    const std::string column = str_field(op, "column", "A");
    int col = parse_letters(column);
    if (!col) {
      // The column may also come as a number: 3 and "3" are no letters, so they are read here and
      // mean column C.
      if (auto n = int_field(op, "column"); n && *n >= 1 && *n <= kMaxCol) col = static_cast<int>(*n);
    }
    if (!col) throw std::runtime_error("column_width: invalid column '" + column + "'");
    const double width = num_field(op, "width").value_or(15);
    // Written as a negation so that nan, which fails every comparison, is refused too.
    if (!(width >= 0 && width <= 255)) throw std::runtime_error("column_width: invalid width " + number_text(width));
    Sheet& s = target_sheet(op);
    xmlNode* cols = ensure_ordered(s.root, "cols", kWorksheetOrder);
    xmlNode* mine = nullptr;
    xmlNode* before = nullptr;
    for (xmlNode* c : subs(cols, "col")) {
      const int lo = std::atoi(attr(c, "min").c_str()), hi = std::atoi(attr(c, "max").c_str());
      if (lo <= col && col <= hi) {
        // One definition may cover several columns, so it is split around the wanted one. For
        // column 3 in a definition from 1 to 5, copies keep 1 to 2 and 4 to 5 as they were, and
        // the original is narrowed to 3.
        if (lo < col) {
          xmlNode* left = xmlAddPrevSibling(c, xmlCopyNode(c, 1));
          set_attr(left, "max", std::to_string(col - 1));
        }
        if (hi > col) {
          xmlNode* right = xmlAddNextSibling(c, xmlCopyNode(c, 1));
          set_attr(right, "min", std::to_string(col + 1));
        }
        set_attr(c, "min", std::to_string(col));
        set_attr(c, "max", std::to_string(col));
        mine = c;
        break;
      }
      // Remembers the first definition to the right, so that a new one can be put in front of it
      // and the list stays in column order.
      if (lo > col && !before) before = c;
    }
    if (!mine) {
      mine = xmlNewDocNode(cols->doc, cols->ns, X("col"), nullptr);
      set_attr(mine, "min", std::to_string(col));
      set_attr(mine, "max", std::to_string(col));
      if (before) xmlAddPrevSibling(before, mine);
      else xmlAddChild(cols, mine);
    }
    set_attr(mine, "width", width_text(width));
    set_attr(mine, "customWidth", "1");
    s.touched = true;
    return "column_width: " + column + "=" + value_text(op.if_contains("width") ? op.at("width") : json::value(15));
  }

  std::string row_height(const json::object& op) {
    // A missing row means the first one. A row that is given but is not a whole number has no
    // value here and is refused on the next line.
    const auto row = op.contains("row") ? int_field(op, "row") : std::optional<long long>(1);
    if (!row || *row < 1 || *row > kMaxRow) throw std::runtime_error("row_height: invalid row " + str_field(op, "row"));
    const double height = num_field(op, "height").value_or(15);
    if (!(height >= 0 && height <= 409)) throw std::runtime_error("row_height: invalid height " + number_text(height));
    Sheet& s = target_sheet(op);
    // Creates the row when there is none, so a height can be set on a row without cells.
    xmlNode* r = row_node(s, static_cast<int>(*row), true);
    set_attr(r, "ht", width_text(height));
    set_attr(r, "customHeight", "1");
    s.touched = true;
    return "row_height: row " + std::to_string(*row) + "=" + value_text(op.if_contains("height") ? op.at("height") : json::value(15));
  }

  // ---- Charts ----

  struct SheetRange {
    // A sheet and a closed area on it. It holds the sheet and no nodes, so it stays valid when
    // bounded() replaces a sheet's tree.
    Sheet* sheet;
    Area area;
  };
  SheetRange sheet_range(Sheet& own, const std::string& text) {
    // The last ! separates the sheet from the cells, since a quoted name may itself contain one.
    const auto bang = text.rfind('!');
    Sheet* s = &own;
    std::string range = text;
    if (bang != std::string::npos) {
      std::string name = text.substr(0, bang);
      if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
        name = name.substr(1, name.size() - 2);
        std::string unq;
        // A doubled apostrophe stands for one: 'It''s'!A1:B3 names the sheet It's.
        for (std::size_t i = 0; i < name.size(); ++i) {
          unq += name[i];
          if (name[i] == '\'' && i + 1 < name.size() && name[i + 1] == '\'') ++i;
        }
        name = unq;
      }
      xmlNode* e = entry_named(name);
      if (!e) throw std::runtime_error("add_chart: no sheet named '" + name + "'");
      s = &sheet_of(e);
      range = text.substr(bang + 1);
    }
    return {s, bounded(*s, need_area("add_chart", range))};
  }

  std::string add_chart(const json::object& op) {
    const std::string kind = str_field(op, "chart_type", "bar");
    const std::string position = str_field(op, "position", "E2");
    const CellRef anchor = need_cell("add_chart", position);
    Sheet& s = target_sheet(op);
    std::optional<SheetRange> data;
    if (const std::string dr = str_field(op, "data_range"); !dr.empty()) {
      data = sheet_range(s, dr);
    } else {
      const auto r1 = int_field(op, "min_row"), r2 = int_field(op, "max_row");
      const auto c1 = int_field(op, "min_col"), c2 = int_field(op, "max_col");
      // The bounds count only when all four are given as whole numbers; otherwise there is no data
      // and the chart is skipped.
      if (r1 && r2 && c1 && c2) {
        const auto ok = [](long long v, int max) { return v >= 1 && v <= max; };
        if (!ok(*r1, kMaxRow) || !ok(*r2, kMaxRow) || !ok(*c1, kMaxCol) || !ok(*c2, kMaxCol))
          throw std::runtime_error("add_chart: invalid data bounds");
        // These bounds need no closing by bounded(): copy_values reaches the cells through
        // cell_node, which brings in a waiting row when it gets there.
        data = SheetRange{&s, Area{static_cast<int>(std::min(*r1, *r2)), static_cast<int>(std::min(*c1, *c2)),
                                   static_cast<int>(std::max(*r1, *r2)), static_cast<int>(std::max(*c1, *c2))}};
      }
    }
    if (!data) return "add_chart: skipped (no data)";
    std::optional<SheetRange> cats;
    if (const std::string cr = str_field(op, "categories_range"); !cr.empty()) cats = sheet_range(s, cr);

    const std::string lower = lower_ascii(kind);
    chart::Request req;
    // Any kind other than line and pie becomes a column chart.
    req.type = lower == "line" ? LXW_CHART_LINE : lower == "pie" ? LXW_CHART_PIE : LXW_CHART_COLUMN;
    req.title = str_field(op, "title");
    req.style = 10;
    req.anchor_row = anchor.row - 1;
    req.anchor_col = anchor.col - 1;
    // The scratch workbook's sheets carry the values the ranges name.
    std::map<Sheet*, std::size_t> scratch;
    // Gives the scratch sheet for a sheet of this workbook, adding it on first use. The map holds
    // positions and not pointers, because req.sheets may move its elements when it grows; the
    // returned reference is good until the next sheet is added.
    const auto scratch_sheet = [&](Sheet* sh) -> chart::Sheet& {
      auto [it, fresh] = scratch.emplace(sh, req.sheets.size());
      if (fresh) req.sheets.push_back(chart::Sheet{sh->name, {}});
      return req.sheets[it->second];
    };
    // The target sheet is entered first, even when the data lies elsewhere, because the chart is
    // drawn on the request's first sheet.
    scratch_sheet(&s);
    const auto copy_values = [&](const SheetRange& sr) {
      chart::Sheet& out = scratch_sheet(sr.sheet);
      for (int r = sr.area.r1; r <= sr.area.r2; ++r) {
        for (int c = sr.area.c1; c <= sr.area.c2; ++c) {
          // create is false, so reading the data does not add cells to the sheet.
          const Value v = read(cell_node(*sr.sheet, r, c, false));
          if (v.kind == Value::none) continue;
          // Rows and columns change to counting from 0. Errors go over as text, and booleans as
          // the numbers 0 and 1.
          chart::Cell cell{r - 1, c - 1, v.kind == Value::str || v.kind == Value::err, v.text, v.number};
          out.cells.push_back(std::move(cell));
        }
      }
    };
    copy_values(*data);
    if (cats) copy_values(*cats);
    const Area& a = data->area;
    // With more than one row, the top row holds the names of the series. B1:C5 gives two series,
    // named by B1 and C1, with the values in B2:B5 and C2:C5. A single row is all values and has
    // no names.
    const bool titled = a.r2 > a.r1;
    for (int c = a.c1; c <= a.c2; ++c) {
      chart::Series series;
      if (titled) series.name = chart::reference(data->sheet->name, a.r1 - 1, c - 1, a.r1 - 1, c - 1);
      // reference() counts rows from 0, so a.r1 is here the row below the heading and a.r1 - 1 the
      // first row itself.
      series.values = chart::reference(data->sheet->name, (titled ? a.r1 : a.r1 - 1), c - 1, a.r2 - 1, c - 1);
      if (cats) series.categories = chart::reference(cats->sheet->name, cats->area.r1 - 1, cats->area.c1 - 1, cats->area.r2 - 1, cats->area.c2 - 1);
      req.series.push_back(std::move(series));
    }
    const chart::Parts parts = chart::make(req);
    embed_chart(s, parts);
    return "add_chart: " + kind + " at " + position;
  }

  // Searches depth first in document order and does not test n itself; null when nothing matches
  // or n is null.
  static xmlNode* find_element(xmlNode* n, const char* local) {
    for (xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
      if (named(c, local)) return c;
      if (xmlNode* deeper = find_element(c, local)) return deeper;
    }
    return nullptr;
  }
  static void set_rel_id(xmlNode* n, const std::string& id) {
    for (xmlAttr* a = n->properties; a; a = a->next) {
      // Looks for an id that has a namespace, as r:id has, and keeps that namespace. A plain id
      // attribute is passed over.
      if (a->ns && std::strcmp(reinterpret_cast<const char*>(a->name), "id") == 0) {
        xmlSetNsProp(n, a->ns, X("id"), X(id));
        return;
      }
    }
  }

  void embed_chart(Sheet& s, const chart::Parts& parts) {
    const std::string chart_part = pkg.free_part_name("xl/charts/chart", ".xml");
    pkg.set_bytes(chart_part, parts.chart_xml);
    pkg.set_override_type(chart_part, "application/vnd.openxmlformats-officedocument.drawingml.chart+xml");
    std::optional<std::string> drawing_part;
    if (xmlNode* d = sub(s.root, "drawing")) {
      const std::string rid = deck_xml::rel_attr(d, "id");
      for (const auto& r : pkg.relationships(s.part))
        if (r.id == rid) drawing_part = pkg.target_part(s.part, r);
      // A drawing element that leads to no existing part counts as no drawing; a new one is made
      // below and the old element is replaced.
      if (drawing_part && !pkg.has(*drawing_part)) drawing_part.reset();
    }
    XmlDoc scratch = parse_part(parts.drawing_xml, "drawing");
    xmlNode* anchor = nullptr;
    // The root of the scratch drawing holds the chart's anchor as its first element; text nodes
    // before it are skipped.
    for (xmlNode* c = xmlDocGetRootElement(scratch.get())->children; c && !anchor; c = c->next)
      if (c->type == XML_ELEMENT_NODE) anchor = c;
    if (!anchor) throw std::runtime_error("the chart writer made no anchor");
    if (!drawing_part) {
      drawing_part = pkg.free_part_name("xl/drawings/drawing", ".xml");
      const std::string id = pkg.add_relationship(*drawing_part, rel::type("chart"), "/" + chart_part);
      // The id inside the anchor belongs to the scratch package. It has to be replaced by the id
      // of the relationship just made, or the frame would not find its chart here.
      if (xmlNode* c = find_element(anchor, "chart")) set_rel_id(c, id);
      // A sheet without a drawing takes over the scratch drawing as a whole.
      pkg.set_xml(*drawing_part, std::move(scratch));
      pkg.touch(*drawing_part);
      pkg.set_override_type(*drawing_part, "application/vnd.openxmlformats-officedocument.drawing+xml");
      const std::string rid = pkg.add_relationship(s.part, rel::type("drawing"), "/" + *drawing_part);
      if (xmlNode* old = sub(s.root, "drawing")) unlink_free(old);
      xmlNode* d = insert_ordered(s.root, "drawing", kWorksheetOrder);
      xmlSetNsProp(d, rel_ns(s.root), X("id"), X(rid));
    } else {
      xmlDoc* doc = pkg.xml(*drawing_part);
      xmlNode* root = xmlDocGetRootElement(doc);
      long long max_id = 0;
      std::vector<xmlNode*> stack = {root};
      // Goes through the whole drawing for the highest shape id. Ids have to differ within a
      // drawing, so the new chart gets the next one.
      while (!stack.empty()) {
        xmlNode* n = stack.back();
        stack.pop_back();
        if (named(n, "cNvPr")) max_id = std::max(max_id, std::atoll(attr(n, "id").c_str()));
        for (xmlNode* c = n->children; c; c = c->next)
          if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
      }
      // The anchor belongs to another document, so it is copied into this one. The copied nodes
      // may still use namespace declarations from outside the copied part, which xmlReconciliateNs
      // ties to declarations in this document.
      xmlNode* copy = xmlDocCopyNode(anchor, doc, 1);
      xmlAddChild(root, copy);
      xmlReconciliateNs(doc, copy);
      if (xmlNode* pr = find_element(copy, "cNvPr")) set_attr(pr, "id", std::to_string(max_id + 1));
      const std::string id = pkg.add_relationship(*drawing_part, rel::type("chart"), "/" + chart_part);
      if (xmlNode* c = find_element(copy, "chart")) set_rel_id(c, id);
      pkg.touch(*drawing_part);
    }
    s.touched = true;
  }

  // ---- Conditional formats ----

  std::string conditional_format(const json::object& op) {
    const std::string range = str_field(op, "range");
    if (range.empty()) return "conditional_format: skipped (no range)";
    const std::string rule_type = str_field(op, "rule_type", "cell_is");
    Sheet& s = target_sheet(op);
    // Open ranges may stay open here, since a rule can apply to A:A; no row has to be parsed for
    // it.
    const std::string sqref = area_text(need_area("conditional_format", range));
    // A lower number takes precedence, so the new rule ranks behind all the rules the sheet
    // already has.
    long long priority = 0;
    for (xmlNode* cf : subs(s.root, "conditionalFormatting"))
      for (xmlNode* rule : subs(cf, "cfRule")) priority = std::max(priority, std::atoll(attr(rule, "priority").c_str()));
    xmlNode* cf = insert_ordered(s.root, "conditionalFormatting", kWorksheetOrder);
    set_attr(cf, "sqref", sqref);
    xmlNode* rule = xmlNewChild(cf, cf->ns, X("cfRule"), nullptr);
    if (rule_type == "color_scale") {
      const std::string start = argb("conditional_format", str_field(op, "start_color", "F8696B"));
      const std::string mid = argb("conditional_format", str_field(op, "mid_color", "FFEB84"));
      const std::string end = argb("conditional_format", str_field(op, "end_color", "63BE7B"));
      set_attr(rule, "type", "colorScale");
      set_attr(rule, "priority", std::to_string(priority + 1));
      xmlNode* scale = xmlNewChild(rule, cf->ns, X("colorScale"), nullptr);
      // The scale's three points, lowest value, 50th percentile and highest value, are matched to
      // the colours below by position, so both lists must keep the same order.
      set_attr(xmlNewChild(scale, cf->ns, X("cfvo"), nullptr), "type", "min");
      xmlNode* p50 = xmlNewChild(scale, cf->ns, X("cfvo"), nullptr);
      set_attr(p50, "type", "percentile");
      set_attr(p50, "val", "50");
      set_attr(xmlNewChild(scale, cf->ns, X("cfvo"), nullptr), "type", "max");
      for (const auto& c : {start, mid, end}) set_attr(xmlNewChild(scale, cf->ns, X("color"), nullptr), "rgb", c);
    } else {
      static const std::vector<std::string> kOperators = {
          "lessThan", "lessThanOrEqual", "equal",    "notEqual",    "greaterThanOrEqual", "greaterThan",
          "between",  "notBetween",      "containsText", "notContains", "beginsWith",     "endsWith"};
      const std::string oper = str_field(op, "operator", "greaterThan");
      if (std::find(kOperators.begin(), kOperators.end(), oper) == kOperators.end())
        throw std::runtime_error("conditional_format: unknown operator '" + oper + "'");
      const std::string fill = argb("conditional_format", str_field(op, "fill_color", "FF0000"));
      // A dxf holds just the differences that a rule lays over a cell's own format. The rule names
      // it by its position among the style sheet's dxfs.
      xmlNode* dxf = style_node("dxf");
      xmlNode* fill_node = solid_fill(fill);
      xmlAddChild(dxf, fill_node);
      const int dxf_id = add_unique("dxfs", "dxf", dxf);
      set_attr(rule, "type", "cellIs");
      set_attr(rule, "dxfId", std::to_string(dxf_id));
      set_attr(rule, "priority", std::to_string(priority + 1));
      set_attr(rule, "operator", oper);
      const json::value* v = op.if_contains("value");
      // This local list hides the member flag of the same name, which is not set here.
      std::vector<std::string> formulas;
      if (v && v->is_array()) {
        // Each item becomes a formula of its own, as an operator with two bounds needs: [10, 20]
        // with between gives the formulas 10 and 20. A single value gives one, and a missing or
        // null one gives 0.
        for (const auto& item : v->as_array()) formulas.push_back(value_text(item));
      } else {
        formulas.push_back(v && !v->is_null() ? value_text(*v) : "0");
      }
      for (const auto& f : formulas) xmlNewTextChild(rule, cf->ns, X("formula"), X(xml_safe(f)));
    }
    s.touched = true;
    return "conditional_format: " + rule_type + " on " + range;
  }

  // ---- Sort ----

  struct Payload {
    // What moves with a row when it is sorted: type and content but not the format, which stays at
    // its place on the sheet. The nodes are unlinked copies that belong to the payload until they
    // are put into a cell, so a way out before that has to free them.
    std::string type;            // the t attribute
    std::vector<xmlNode*> parts;  // copies of f, v, is
  };

  std::string sort(const json::object& op) {
    const std::string range = str_field(op, "range");
    if (range.empty()) return "sort: skipped (no range)";
    Sheet& s = target_sheet(op);
    const Area a = bounded(s, need_area("sort", range));
    long long key = 1;
    // A column that is given but is not a whole number counts as the first.
    if (const auto* v = op.if_contains("column"); v && !v->is_null()) key = int_field(op, "column").value_or(1);
    const int width = a.c2 - a.c1 + 1;
    if (key < 1 || key > width) throw std::runtime_error("sort: column " + std::to_string(key) + " lies outside " + range);
    const bool reverse = bool_field(op, "reverse");
    // The key column is counted within the range: column 2 of B2:D9 is 2 + 2 - 1 = 3, which is C.
    const int key_col = a.c1 + static_cast<int>(key) - 1;
    struct Row {
      Value key;
      std::vector<Payload> cells;
    };
    std::vector<Row> rows;
    std::optional<Value::Kind> kind;
    // All rows are copied out before any is written, because the sorted rows go back over the same
    // cells.
    for (int r = a.r1; r <= a.r2; ++r) {
      Row row;
      for (int c = a.c1; c <= a.c2; ++c) {
        xmlNode* cell = cell_node(s, r, c, false);
        Payload p;
        if (cell) {
          p.type = attr(cell, "t");
          for (xmlNode* n = cell->children; n; n = n->next)
            if (named(n, "f") || named(n, "v") || named(n, "is")) p.parts.push_back(xmlCopyNode(n, 1));
        }
        if (c == key_col) row.key = read(cell);
        row.cells.push_back(std::move(p));
      }
      if (row.key.kind != Value::none) {
        // Errors are sorted among the texts. Empty keys have no kind and do not count as a
        // mixture.
        const Value::Kind k = row.key.kind == Value::err ? Value::str : row.key.kind;
        if (kind && *kind != k) {
          // Nothing has been written yet, so the sheet keeps its order; only the copies gathered
          // so far have to be freed.
          for (auto& done : rows)
            for (auto& p : done.cells)
              for (xmlNode* n : p.parts) xmlFreeNode(n);
          for (auto& p : row.cells)
            for (xmlNode* n : p.parts) xmlFreeNode(n);
          throw std::runtime_error("sort: column " + std::to_string(key) + " of " + range + " mixes numbers, texts and booleans");
        }
        kind = k;
      }
      rows.push_back(std::move(row));
    }
    // Texts are compared byte by byte, so Z comes before a and non-ASCII letters come after ASCII
    // ones. Booleans compare by number, false before true.
    const auto less = [](const Value& x, const Value& y) {
      if (x.kind == Value::str || x.kind == Value::err) return x.text < y.text;
      return x.number < y.number;
    };
    // Rows with equal keys keep their order. Empty keys come last, or first when reversed. Two
    // empty keys compare as equal in both directions, as std::stable_sort requires of its order.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
      const bool xe = x.key.kind == Value::none, ye = y.key.kind == Value::none;
      if (reverse) {
        if (xe != ye) return xe;
        // The reverse order swaps the operands instead of turning the result round, so that equal
        // rows still keep their order.
        return !xe && less(y.key, x.key);
      }
      if (xe != ye) return ye;
      return !xe && less(x.key, y.key);
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int r = a.r1 + static_cast<int>(i);
      for (std::size_t j = 0; j < rows[i].cells.size(); ++j) {
        Payload& p = rows[i].cells[j];
        const int c = a.c1 + static_cast<int>(j);
        // A cell is created only when there is something to put in it. One that exists is cleared
        // in any case, because its old content has moved to another row.
        xmlNode* cell = cell_node(s, r, c, !p.parts.empty());
        if (!cell) continue;
        clear_value(cell);
        if (!p.type.empty()) set_attr(cell, "t", p.type);
        // A value goes before anything else the cell holds (f, v, is come first).
        xmlNode* first = cell->children;
        // Each part goes in front of the same node, so f still precedes v. Placing a copy hands it
        // over to the tree, and the payload must not free it afterwards.
        for (xmlNode* n : p.parts) {
          if (first) xmlAddPrevSibling(first, n);
          else xmlAddChild(cell, n);
        }
      }
    }
    s.touched = true;
    return "sort: " + range + " by col " + std::to_string(key);
  }

  void finish() {
    for (auto& [part, sheet] : loaded) {
      if (!sheet->touched) continue;
      if (xmlNode* dim = sub(sheet->root, "dimension")) {
        // The sheet's stated extent is brought up to date, including waiting rows; a sheet that
        // states none does not get one.
        const Area u = used_area(*sheet);
        set_attr(dim, "ref", u.r1 == u.r2 && u.c1 == u.c2 ? cell_name(u.r1, u.c1) : cell_name(u.r1, u.c1) + ":" + cell_name(u.r2, u.c2));
      }
      // The package does not know the tree of a sheet read by rows, so it is given the finished
      // text. Any other sheet is the package's own tree and only has to be marked as changed.
      if (sheet->own) pkg.set_bytes(part, sheet_text(*sheet));
      else pkg.touch(part);
    }
    if (sst_ready && sst_root) {
      // count is the number of cells that use shared strings, which is not tracked here. It is
      // optional, so it is dropped instead of being left out of date.
      drop_attr(sst_root, "count");
      set_attr(sst_root, "uniqueCount", std::to_string(texts.size()));
    }
    // Formulas were written without results, so the workbook asks to be calculated in full when it
    // is opened.
    if (formulas) {
      xmlNode* calc = ensure_ordered(book_root, "calcPr", kWorkbookOrder);
      set_attr(calc, "fullCalcOnLoad", "1");
      pkg.touch(book_part);
    }
  }
};

// Building the editor reads the workbook part at once and throws when the package is not an Excel
// workbook.
Editor::Editor(Package& package) : impl_(std::make_unique<Impl>(package)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
Editor::~Editor() = default;
std::string Editor::apply(const json::object& op) { return impl_->apply(op); }
void Editor::finish() { impl_->finish(); }

}  // namespace vexo::office::xlsx
