/*
 * Turns Word, Excel and PowerPoint files into plain text, simple HTML or typed structures. The
 * zipped XML formats are opened through the package layer, while .xls goes through FreeXL. Word
 * and slide parts are walked as trees; worksheets and shared strings are streamed, so a large
 * sheet is not held as a tree. The Excel views share one pass per format and differ in the
 * callbacks they hand to it. Shared strings and styles are read before the cells, which refer to
 * them by index. Input found invalid here ends in a std::runtime_error.
 */
#include "vexo/tools/office_reader.h"
#include "vexo/skills/office/package.h"
#include "text/text.h"
#include "vexo/tools/utf8_text.h"
#include "vexo/utils/html_escape.h"

#include <freexl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <stdexcept>
#include <vector>

namespace vexo::tools::office {

namespace {

// The package layer's bounded archive and safe XML parsing.
using Archive = ::vexo::office::Archive;
using XmlDoc = ::vexo::office::XmlDoc;

XmlDoc parse_xml(const std::string& bytes, const std::string& name) {
  return ::vexo::office::parse_part(bytes, name);
}

// Compares the local name only, so a paragraph of a Word part and one of a slide both answer to
// "p", whatever prefix the file uses. The node type is tested as well because text nodes carry a
// name of their own, "text".
bool is(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// Takes the first attribute with this local name and ignores its namespace. A null node, a missing
// attribute and an empty value all give "", so the result of nested child() calls can be passed in
// unchecked. libxml2 allocates the value, so it is copied and given back with xmlFree, which
// accepts null.
std::string attr(const xmlNode* n, const char* local) {
  if (!n) return {};
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (std::strcmp(reinterpret_cast<const char*>(a->name), local) == 0) {
      xmlChar* v = xmlNodeGetContent(a->children);
      std::string out = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      return out;
    }
  }
  return {};
}

// The relationship id of an element (r:id), told apart from a plain id attribute.
std::string relationship_id(const xmlNode* n) {
  // The namespace is known by the word "relationships" in it, since the transitional and strict
  // forms of the formats use different addresses. For a sldId with id 256 and r:id rId2, the plain
  // id has no namespace and is passed over, and rId2 is returned.
  for (const xmlAttr* a = n ? n->properties : nullptr; a; a = a->next) {
    if (std::strcmp(reinterpret_cast<const char*>(a->name), "id") != 0 || !a->ns || !a->ns->href) continue;
    if (std::strstr(reinterpret_cast<const char*>(a->ns->href), "relationships")) {
      xmlChar* v = xmlNodeGetContent(a->children);
      std::string out = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      return out;
    }
  }
  return {};
}

// Also works for an attribute cast to xmlNode, which plain_attr relies on.
std::string node_text(const xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// ---- Word ----

// A paragraph's text: its runs' texts, tabs and breaks (iteratively, nesting is unbounded).
std::string paragraph_text(const xmlNode* p) {
  std::string out;
  std::vector<const xmlNode*> stack;
  // Children go on the stack from last to first, so that they come off in document order.
  for (const xmlNode* c = p->last; c; c = c->prev) stack.push_back(c);
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type != XML_ELEMENT_NODE) continue;
    if (is(n, "t")) {
      out += node_text(n);
    } else if (is(n, "tab")) {
      out += '\t';
    } else if (is(n, "br") || is(n, "cr")) {
      out += '\n';
    } else if (!is(n, "pPr") && !is(n, "rPr") && !is(n, "delText") && !is(n, "instrText")) {
      // Anything not named above is opened up, so runs inside hyperlinks or insertions count too.
      // Drawings are opened as well, so the text of a text box is included here, unlike in
      // visible_text.
      for (const xmlNode* c = n->last; c; c = c->prev) stack.push_back(c);
    }
  }
  return out;
}

// A cell's text: its paragraphs joined by line feeds.
std::string cell_text(const xmlNode* tc) {
  std::string out;
  bool first = true;
  // Only the cell's own paragraphs count: a table nested in the cell adds nothing here, whereas
  // table_html descends into it.
  for (const xmlNode* c = tc->children; c; c = c->next) {
    if (!is(c, "p")) continue;
    if (!first) out += '\n';
    out += paragraph_text(c);
    first = false;
  }
  return out;
}


// A Word body: its element, or an error.
const xmlNode* word_body(const xmlDoc* doc) {
  const xmlNode* root = xmlDocGetRootElement(const_cast<xmlDoc*>(doc));
  for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
    if (is(c, "body")) return c;
  }
  // A part without a body gives null, which the callers turn into an empty result, not an error.
  return nullptr;
}

XmlDoc word_document(const std::filesystem::path& file) {
  Archive zip(file);
  const std::string name = "word/document.xml";
  // Checked before the read, so that another kind of zipped file, such as a workbook, is turned
  // away with a message naming the part it lacks.
  if (!zip.has(name)) throw std::runtime_error("not a Word document (no " + name + ")");
  return parse_xml(zip.read(name), name);
}

// The first child with this name. A null node gives null, so chains such as child(child(p, "pPr"),
// "numPr") need no check at each step.
const xmlNode* child(const xmlNode* n, const char* local) {
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (is(c, local)) return c;
  }
  return nullptr;
}

// A run property that is on: present, and its val (if any) not "0", "false" or "none".
bool flag_on(const xmlNode* rpr, const char* local) {
  // Only the run's own properties are looked at; bold or italic that comes from a style is not
  // seen.
  const xmlNode* f = child(rpr, local);
  if (!f) return false;
  const std::string v = attr(f, "val");
  return v != "0" && v != "false" && v != "none";
}

// The heading level of a paragraph's style: Title is 1, "Heading N" (or "heading N") is N.
int heading_level(const xmlNode* p) {
  const std::string style = attr(child(child(p, "pPr"), "pStyle"), "val");
  const std::string lower = halvo::text::ascii_lower(style);
  if (lower == "title") return 1;
  // "heading2" and "Heading 2" both leave the digit 2. At most two digits are converted, which
  // keeps stoi in range for any name: "Heading 12" gives 12, which is above 6, so the paragraph
  // counts as body text with level 0.
  if (lower.rfind("heading", 0) == 0) {
    std::string digits;
    for (char c : lower.substr(7))
      if (c >= '0' && c <= '9') digits += c;
    if (!digits.empty()) {
      const int n = std::stoi(digits.substr(0, 2));
      if (n >= 1 && n <= 6) return n;
    }
  }
  return 0;
}

// Sees numbering set on the paragraph itself, not numbering that comes from its style.
bool is_list_item(const xmlNode* p) { return child(child(p, "pPr"), "numPr") != nullptr; }

// A run's or paragraph's text as a reader sees it: texts, tabs and breaks, without what drawings,
// pictures and embedded objects hold.
std::string visible_text(const xmlNode* p) {
  std::string out;
  std::vector<const xmlNode*> stack;
  for (const xmlNode* c = p->last; c; c = c->prev) stack.push_back(c);
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type != XML_ELEMENT_NODE) continue;
    if (is(n, "t")) {
      out += node_text(n);
    } else if (is(n, "tab")) {
      out += '\t';
    } else if (is(n, "br") || is(n, "cr")) {
      out += '\n';
    } else if (!is(n, "pPr") && !is(n, "rPr") && !is(n, "delText") && !is(n, "instrText") &&
               !is(n, "del") && !is(n, "drawing") && !is(n, "pict") && !is(n, "object") &&
               !is(n, "AlternateContent")) {
      // More is left out than in paragraph_text: whole deletions, with the tabs and breaks in
      // them, graphics, and AlternateContent, which holds one object in several forms and would
      // give its text more than once.
      for (const xmlNode* c = n->last; c; c = c->prev) stack.push_back(c);
    }
  }
  return out;
}

// A paragraph's runs as escaped markup, bold and italic kept (iteratively over wrappers such as
// hyperlinks and insertions).
std::string paragraph_html(const xmlNode* p) {
  std::string out;
  std::vector<const xmlNode*> stack;
  for (const xmlNode* c = p->last; c; c = c->prev) stack.push_back(c);
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type != XML_ELEMENT_NODE || is(n, "pPr")) continue;
    // What is not a run is either a wrapper, opened in document order, or a deletion or graphic,
    // dropped with all it holds.
    if (!is(n, "r")) {
      if (!is(n, "del") && !is(n, "drawing") && !is(n, "pict") && !is(n, "object")) {
        for (const xmlNode* c = n->last; c; c = c->prev) stack.push_back(c);
      }
      continue;
    }
    const std::string text = visible_text(n);
    if (text.empty()) continue;
    const xmlNode* rpr = child(n, "rPr");
    const bool bold = flag_on(rpr, "b");
    const bool italic = flag_on(rpr, "i");
    // Escaping comes before any tag is added; the other way round, the br, em and strong tags
    // would be escaped too.
    std::string piece = utils::html_escape(text);
    std::string with_breaks;
    for (char c : piece) {
      if (c == '\n') {
        with_breaks += "<br>";
      } else {
        with_breaks += c;
      }
    }
    // Italic is applied first and so ends up inside: a run with both gives strong around em.
    // Neighbouring runs of the same style each get their own pair of tags.
    if (italic) with_breaks = "<em>" + with_breaks + "</em>";
    if (bold) with_breaks = "<strong>" + with_breaks + "</strong>";
    out += with_breaks;
  }
  return out;
}

// Calls itself for a table nested in a cell. A br comes before each paragraph of a cell except its
// first. Empty rows and cells are still written, so the cells after them keep their column.
std::string table_html(const xmlNode* tbl) {
  std::string out = "<table>";
  for (const xmlNode* tr = tbl->children; tr; tr = tr->next) {
    if (!is(tr, "tr")) continue;
    out += "<tr>";
    for (const xmlNode* tc = tr->children; tc; tc = tc->next) {
      if (!is(tc, "tc")) continue;
      out += "<td>";
      bool first = true;
      for (const xmlNode* c = tc->children; c; c = c->next) {
        if (is(c, "p")) {
          if (!first) out += "<br>";
          out += paragraph_html(c);
          first = false;
        } else if (is(c, "tbl")) {
          out += table_html(c);
        }
      }
      out += "</td>";
    }
    out += "</tr>";
  }
  return out + "</table>";
}

}  // namespace

// Takes only paragraphs that are direct children of the body, so tables and paragraphs wrapped in
// another element are left out. Blank ones are found by their trimmed text, but the text is added
// untrimmed, so a leading tab survives.
std::string docx_body_text(const std::filesystem::path& file) {
  XmlDoc doc = word_document(file);
  std::string out;
  for (const xmlNode* c = word_body(doc.get()) ? word_body(doc.get())->children : nullptr; c;
       c = c->next) {
    if (!is(c, "p")) continue;
    std::string t = visible_text(c);
    if (halvo::text::trim(t).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

std::string docx_html(const std::filesystem::path& file) {
  XmlDoc doc = word_document(file);
  const xmlNode* body = word_body(doc.get());
  std::string out;
  bool in_list = false;
  for (const xmlNode* c = body ? body->children : nullptr; c; c = c->next) {
    // A list stays open from its first item to the next body node that is not an item. The closing
    // tag is therefore written before that node is handled, and even an empty paragraph between
    // two items splits the list in two.
    const bool item = is(c, "p") && is_list_item(c);
    if (in_list && !item) {
      out += "</ul>\n";
      in_list = false;
    }
    if (is(c, "p")) {
      const std::string inner = paragraph_html(c);
      // The list test comes before the heading test, so a numbered heading becomes a list item.
      // Empty items and headings are written out; only plain paragraphs are dropped when empty.
      if (item) {
        if (!in_list) out += "<ul>\n";
        in_list = true;
        out += "<li>" + inner + "</li>\n";
      } else if (const int level = heading_level(c); level > 0) {
        const std::string h = "h" + std::to_string(level);
        out += "<" + h + ">" + inner + "</" + h + ">\n";
      } else if (!inner.empty()) {
        out += "<p>" + inner + "</p>\n";
      }
    } else if (is(c, "tbl")) {
      out += table_html(c) + "\n";
    }
  }
  // Closes a list that runs to the end of the body, where no further node would do it.
  if (in_list) out += "</ul>\n";
  return out;
}

// Gives all body paragraphs first and all table rows after them, so the text does not follow the
// page: paragraph, table, paragraph comes out as two paragraphs and then the rows. Callers that
// need the tables in their place have docx_html.
std::string docx_text(const std::filesystem::path& file) {
  Archive zip(file);
  const std::string name = "word/document.xml";
  if (!zip.has(name)) throw std::runtime_error("not a Word document (no " + name + ")");
  XmlDoc doc = parse_xml(zip.read(name), name);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* body = nullptr;
  for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
    if (is(c, "body")) body = c;
  }
  std::vector<std::string> pieces;
  std::vector<const xmlNode*> tables;
  for (const xmlNode* c = body ? body->children : nullptr; c; c = c->next) {
    if (is(c, "p")) {
      std::string t = paragraph_text(c);
      if (!halvo::text::trim(t).empty()) pieces.push_back(std::move(t));
    } else if (is(c, "tbl")) {
      tables.push_back(c);
    }
  }
  for (const xmlNode* tbl : tables) {
    for (const xmlNode* tr = tbl->children; tr; tr = tr->next) {
      if (!is(tr, "tr")) continue;
      std::string row;
      for (const xmlNode* tc = tr->children; tc; tc = tc->next) {
        if (!is(tc, "tc")) continue;
        std::string t(halvo::text::trim(cell_text(tc)));
        // Empty cells leave no separator, so a cell's column cannot be told from the text: A,
        // empty, C gives "A | C".
        if (t.empty()) continue;
        if (!row.empty()) row += " | ";
        row += t;
      }
      if (!row.empty()) pieces.push_back(std::move(row));
    }
  }
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// ---- Excel ----

namespace {

struct ReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

std::string reader_name(xmlTextReader* r) {
  const xmlChar* n = xmlTextReaderConstLocalName(r);
  return n ? reinterpret_cast<const char*>(n) : "";
}

// xmlTextReaderGetAttribute looks up the name as written, prefix included, so this finds
// attributes without a prefix, as r, s and t stand on rows and cells.
std::string reader_attr(xmlTextReader* r, const char* name) {
  xmlChar* v = xmlTextReaderGetAttribute(r, reinterpret_cast<const xmlChar*>(name));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// `bytes` has to outlive the reader, which may go on taking its input from it. Damage further into
// the part does not show here but as a negative result of a later read, which the callers check
// after their loops.
std::unique_ptr<xmlTextReader, ReaderFree> open_reader(const std::string& bytes, const std::string& name) {
  xmlTextReader* r = xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), name.c_str(),
                                        nullptr, ::vexo::office::xml_parse_options());
  if (!r) throw std::runtime_error("part " + name + " is not valid XML");
  return std::unique_ptr<xmlTextReader, ReaderFree>(r);
}

// A workbook's text as it is built: pieces are kept until `limit` code points are, then only
// counted.
class BoundedText {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  // The limit is tested before a piece is added, and a piece is never cut, so the kept text can
  // pass it: with a limit of 10 and 8 kept, a piece of 5 is added whole and makes 13. total_
  // counts on regardless and gives the length of the full text.
  void append(std::string_view piece, std::size_t chars) {
    if (kept_ < limit_) {
      text_ += piece;
      kept_ += chars;
    }
    total_ += chars;
  }
  void append(std::string_view piece) { append(piece, utf8::length(piece)); }
  bool empty() const { return total_ == 0; }
  // Moves the text out and uses the object up, hence callable only on an rvalue.
  Workbook finish(int sheet_count) && { return Workbook{std::move(text_), total_, sheet_count}; }

 private:
  std::size_t limit_;
  std::size_t kept_ = 0;
  std::size_t total_ = 0;
  std::string text_;
};

// The cells of one row, appended as they come: "\n" before the first, " | " between.
class RowText {
 public:
  explicit RowText(BoundedText& out) : out_(out) {}
  // `chars` is the caller's count of code points, passed in so that a shared string is not counted
  // again for each cell that uses it. An empty value adds neither text nor separator, so a row
  // without values leaves no line at all.
  void cell(std::string_view value, std::size_t chars) {
    if (value.empty()) return;
    out_.append(started_ ? " | " : "\n");
    out_.append(value, chars);
    started_ = true;
  }
  void end() { started_ = false; }

 private:
  BoundedText& out_;
  bool started_ = false;
};

// Both lists are indexed by the number that a cell of type "s" stores, so they have to keep the
// same length and order.
struct SharedStrings {
  std::vector<std::string> texts;
  std::vector<std::size_t> chars;  // code points of each text
};

// The shared strings: each item's text runs joined (phonetic runs left out).
SharedStrings shared_strings(const std::string& bytes) {
  std::vector<std::string> out;
  auto r = open_reader(bytes, "sharedStrings.xml");
  // Depth of the outermost open rPh element, or -1 outside one. Remembering the depth makes sure
  // that only the end tag belonging to it switches the text back on.
  int depth_in_phonetic = -1;
  bool in_t = false;
  int ret;
  while ((ret = xmlTextReaderRead(r.get())) == 1) {
    const int type = xmlTextReaderNodeType(r.get());
    const std::string name = reader_name(r.get());
    const int depth = xmlTextReaderDepth(r.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      // An item is opened even if it turns out empty: cells refer to items by position, and a
      // missing one would shift all that follow.
      if (name == "si") out.emplace_back();
      if (name == "rPh" && depth_in_phonetic < 0) depth_in_phonetic = depth;
      // A t element without content gives no end event, so in_t would stay set after it.
      if (name == "t" && !xmlTextReaderIsEmptyElement(r.get())) in_t = true;
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (name == "t") in_t = false;
      if (name == "rPh" && depth == depth_in_phonetic) depth_in_phonetic = -1;
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) &&
               in_t && depth_in_phonetic < 0 && !out.empty()) {
      const xmlChar* v = xmlTextReaderConstValue(r.get());
      if (v) out.back() += reinterpret_cast<const char*>(v);
    }
  }
  if (ret < 0) throw std::runtime_error("part sharedStrings.xml is not valid XML");
  SharedStrings shared;
  shared.chars.reserve(out.size());
  // Counted once for each item here, since many cells may point to the same one.
  for (const auto& t : out) shared.chars.push_back(utf8::length(t));
  shared.texts = std::move(out);
  return shared;
}

// A cell's value (a view of the shared string, never a copy) and its code points: a boolean
// reads True or False; other values as stored.
std::pair<std::string_view, std::size_t> cell_value(std::string_view type, std::string_view raw,
                                                    const SharedStrings& strings) {
  if (type == "s") {
    std::size_t index = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
    // An index that is not a number or lies past the list gives an empty value, which the text
    // views leave out.
    if (ec != std::errc() || index >= strings.texts.size()) return {};
    return {strings.texts[index], strings.chars[index]};
  }
  if (type == "b") {
    const std::string_view b = raw == "1" ? "True" : "False";
    return {b, b.size()};
  }
  // This view points into the scan's buffer and is good only until the cell's callback returns.
  return {raw, utf8::length(raw)};
}

// Row index of a cell reference's row attribute ("12"), 0 when absent.
int row_number(const std::string& r) {
  // Text that is not a number, or does not fit an int, leaves 0 as well, and scan_sheet refuses
  // that as a bad row number.
  int n = 0;
  std::from_chars(r.data(), r.data() + r.size(), n);
  return n;
}

// Resolves a relationship's target against the folder of the part that names it. With base "xl",
// "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml" and "../docs/a.xml" gives "docs/a.xml";
// a target with a leading slash counts from the root and only loses the slash. A ".." at the root
// has nothing to remove and is ignored.
std::string join_path(const std::string& base_dir, const std::string& target) {
  if (!target.empty() && target.front() == '/') return target.substr(1);
  std::vector<std::string> parts;
  auto push = [&](const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  };
  push(base_dir);
  push(target);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}



// The workbook's sheets in order: name and part.
std::vector<std::pair<std::string, std::string>> workbook_sheets(const Archive& zip) {
  if (!zip.has("xl/workbook.xml")) throw std::runtime_error("not an Excel workbook (no xl/workbook.xml)");
  XmlDoc book = parse_xml(zip.read("xl/workbook.xml"), "xl/workbook.xml");
  std::map<std::string, std::string> targets;  // relationship id → part
  if (zip.has("xl/_rels/workbook.xml.rels")) {
    XmlDoc rels = parse_xml(zip.read("xl/_rels/workbook.xml.rels"), "xl/_rels/workbook.xml.rels");
    const xmlNode* root = xmlDocGetRootElement(rels.get());
    for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
      // Targets are relative to "xl", the folder of workbook.xml.
      if (is(c, "Relationship")) targets[attr(c, "Id")] = join_path("xl", attr(c, "Target"));
    }
  }
  std::vector<std::pair<std::string, std::string>> sheets;  // name, part
  const xmlNode* root = xmlDocGetRootElement(book.get());
  for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
    if (!is(c, "sheets")) continue;
    for (const xmlNode* s = c->children; s; s = s->next) {
      // attr finds r:id here, since the sheet's plain number is called sheetId. An unknown id
      // makes targets[] give an empty part; the sheet keeps its place in the list, and Book::scan
      // has nothing to read for it.
      if (is(s, "sheet")) sheets.emplace_back(attr(s, "name"), targets[attr(s, "id")]);
    }
  }
  return sheets;
}

// The 0-based column of a cell reference ("B3" is 1); -1 without letters.
int column_of(const std::string& ref) {
  // Letters are digits from 1 to 26 in base 26: "AB3" gives 1 * 26 + 2 = 28, so index 27. A sheet
  // has at most 16384 columns, the last being XFD; testing this inside the loop also keeps a long
  // run of letters from overflowing the int.
  int col = 0;
  bool any = false;
  for (char c : ref) {
    if (c >= 'A' && c <= 'Z') {
      col = col * 26 + (c - 'A' + 1);
      any = true;
      if (col > 16384) return -1;
    } else {
      break;
    }
  }
  return any ? col - 1 : -1;
}

// ---- Typed values ----

bool builtin_date_format(int id) {
  // These ids stand for built-in formats, which a workbook may use without listing a code for
  // them. Id 14 counts as a date, id 0 does not.
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A format code shows a date or time when, outside quoted texts, escaped characters and
// bracketed sections (colours, locales), it holds d, m, y, h or s.
bool custom_date_format(std::string_view code) {
  // In 0 "days" the letters are quoted, so the code is no date; d/m/yyyy is one at its first
  // letter, and [h]:mm is one by the elapsed hours in its brackets.
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after any of these is a literal, a width or a filler, so it is stepped over
      // and not taken for a date letter.
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      const std::string_view inner = code.substr(i + 1, close - i - 1);
      if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 'm' || inner[0] == 'M' ||
                             inner[0] == 's' || inner[0] == 'S'))
        return true;
      i = close;
    } else if (c == ';') {
      break;  // the first section decides
    } else if (std::strchr("dmyhsDMYHS", c)) {
      return true;
    }
  }
  return false;
}

struct BookFacts {
  std::vector<bool> date_styles;  // by cell format index
  bool date1904 = false;
};

// Gathers what typed_value needs to tell dates from plain numbers, which a cell stores alike.
// Without xl/styles.xml the list of date styles stays empty, and no number is read as a date.
BookFacts book_facts(const Archive& zip) {
  BookFacts facts;
  if (zip.has("xl/workbook.xml")) {
    XmlDoc book = parse_xml(zip.read("xl/workbook.xml"), "xl/workbook.xml");
    const xmlNode* root = xmlDocGetRootElement(book.get());
    const std::string v = attr(child(root, "workbookPr"), "date1904");
    facts.date1904 = v == "1" || v == "true";
  }
  if (!zip.has("xl/styles.xml")) return facts;
  XmlDoc styles = parse_xml(zip.read("xl/styles.xml"), "xl/styles.xml");
  const xmlNode* root = xmlDocGetRootElement(styles.get());
  std::map<int, bool> custom;
  for (const xmlNode* f = child(child(root, "numFmts"), "numFmt"); f; f = f->next) {
    if (!is(f, "numFmt")) continue;
    custom[std::atoi(attr(f, "numFmtId").c_str())] = custom_date_format(attr(f, "formatCode"));
  }
  const xmlNode* xfs = child(root, "cellXfs");
  for (const xmlNode* x = xfs ? xfs->children : nullptr; x; x = x->next) {
    if (!is(x, "xf")) continue;
    const int id = std::atoi(attr(x, "numFmtId").c_str());
    const auto it = custom.find(id);
    // One entry for each xf, in file order, because a cell's s attribute is a position in this
    // list. A code that the workbook defines for an id goes before the built-in meaning of that
    // id.
    facts.date_styles.push_back(it != custom.end() ? it->second : builtin_date_format(id));
  }
  return facts;
}

// Days of the 1900 system (1899-12-30 as day 0, which also absorbs the leap day the format
// counts in 1900 for serials from 61) or the 1904 system, to seconds since 1970, to the
// millisecond.
double serial_to_unix(double serial, bool date1904) {
  // These are the serials of 1970-01-01 in the two systems. In the 1900 system 25569.5 leaves half
  // a day, which gives 43200 seconds.
  const double epoch_days = date1904 ? 24107.0 : 25569.0;
  // Below 60 the count has not yet passed the leap day that 1900 did not have, so a day is added:
  // serial 1 becomes 2, and two days after 1899-12-30 is 1900-01-01.
  if (!date1904 && serial < 60) serial += 1;
  return std::round((serial - epoch_days) * 86400.0 * 1000.0) / 1000.0;
}

// At most 15 digits, since a double holds every whole number of that length exactly. "12" and
// "-12" are integers; "12.0", "1E3" and a number of 16 digits are not and become Kind::number.
bool integer_text(std::string_view raw) {
  if (raw.empty()) return false;
  std::size_t i = raw[0] == '-' ? 1 : 0;
  if (i == raw.size() || raw.size() - i > 15) return false;
  for (; i < raw.size(); ++i)
    if (raw[i] < '0' || raw[i] > '9') return false;
  return true;
}

// Unlike cell_value it copies texts, because the typed sheet outlives the scan whose buffers hold
// them. A bad shared-string index or a value that does not start as a number returns the value as
// first made, with no kind set, and read_sheet skips it.
CellValue typed_value(std::string_view type, std::string_view raw, int style, const SharedStrings& strings,
                      const BookFacts& facts) {
  CellValue v;
  if (type == "s") {
    std::size_t index = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
    if (ec != std::errc() || index >= strings.texts.size()) return v;
    v.kind = CellValue::Kind::text;
    v.text = strings.texts[index];
  } else if (type == "inlineStr" || type == "str") {
    v.kind = CellValue::Kind::text;
    v.text = raw;
  } else if (type == "b") {
    v.kind = CellValue::Kind::boolean;
    v.number = raw == "1" || raw == "true" ? 1 : 0;
  } else if (type == "e") {
    v.kind = CellValue::Kind::error;
    v.text = raw;
  } else {
    const std::string_view t = halvo::text::trim(raw);
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || ec != std::errc()) return v;
    // A date is stored as a number, and only the cell's style says otherwise. No style (-1) or an
    // index past the list leaves it a number.
    const bool dated = style >= 0 && static_cast<std::size_t>(style) < facts.date_styles.size() && facts.date_styles[style];
    if (dated) {
      v.kind = CellValue::Kind::date;
      v.number = serial_to_unix(d, facts.date1904);
    } else {
      v.kind = integer_text(t) ? CellValue::Kind::integer : CellValue::Kind::number;
      v.number = d;
    }
  }
  return v;
}

// The figure is spelled out, so it has to change together with kMaxSheetCells.
std::string too_many_cells() { return "the sheet has more than 10,000,000 cells"; }


// Pads short rows with empty cells up to the longest one, so that every row can be indexed by the
// same columns.
void square_rows(TypedSheet& sheet) {
  std::size_t width = 0;
  for (const auto& row : sheet.rows) width = std::max(width, row.size());
  for (auto& row : sheet.rows) row.resize(width);
}

// "YYYY-MM-DD[ HH:MM:SS]" to seconds since 1970 (UTC).
std::optional<double> iso_to_unix(std::string_view t) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const std::string text(t);
  const int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  // Three fields are a date, six a date with a time. Any other count is refused, such as five for
  // a time without seconds, and read_xls then keeps the cell as text.
  if (n != 3 && n != 6) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  y -= mo <= 2;
  // The year is taken to begin in March, which puts the leap day at its end, and days are counted
  // in eras of 400 years with 146097 days each. 2000-03-01 is day 0 of era 5: 5 * 146097 - 719468
  // = 11017 days after 1970-01-01.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
  return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s);
}

// Goes by the file's extension alone, in any letter case; the content is not looked at.
bool is_xls(const std::filesystem::path& file) { return halvo::text::ascii_lower(file.extension().string()) == ".xls"; }

// Without a wanted name the first sheet is taken. Names have to match exactly, letter case
// included, and among equal names the first wins.
std::size_t pick_sheet(const std::vector<std::string>& names, const std::optional<std::string>& wanted) {
  if (!wanted) {
    if (names.empty()) throw std::runtime_error("the workbook has no sheets");
    return 0;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *wanted) return i;
  throw std::runtime_error("Worksheet named '" + *wanted + "' not found");
}


// ---- One pass over a sheet ----

// A cell element as a sheet part stores it: where it stands, its type and style attributes,
// and the text of its value (<v>, or an inline string's <t> runs); has_value is false for a
// cell that holds none.
struct StoredCell {
  int row = 0;  // 1-based
  int col = 0;  // 0-based
  // type and raw are views of buffers inside scan_sheet that the next cell overwrites, so a
  // callback has to copy what it keeps.
  std::string_view type;
  std::string_view raw;
  int style = -1;
  bool has_value = false;
};

struct SheetPass {
  int max_row = 1048576;                    // a row past it ends the pass
  const std::atomic<bool>* stop = nullptr;  // checked at each row; set, it ends the pass
};

bool tag_is(const xmlChar* tag, const char* local) {
  return tag && std::strcmp(reinterpret_cast<const char*>(tag), local) == 0;
}

// The one reader of a worksheet part, streamed: `on_cell(const StoredCell&)` for every cell
// element, `on_row_end(int row)` at the end of every row. More than 10,000,000 cell elements,
// a row number outside 1..1,048,576 or a cell outside a row is an error.
template <typename OnCell, typename OnRowEnd>
void scan_sheet(const std::string& bytes, const std::string& name, const SheetPass& pass, OnCell&& on_cell,
                OnRowEnd&& on_row_end) {
  auto r = open_reader(bytes, name);
  // next_row and next_col give the position where the file leaves out the r attribute: after a row
  // numbered 5, a row without a number is 6. row stays 0 until the first row element, by which a
  // cell ahead of it is recognised.
  int next_row = 1, row = 0, next_col = 0;
  std::size_t cells = 0;
  StoredCell cell;
  std::string type, value;
  bool in_value = false, in_formula = false;
  // The views are taken at the moment of the call, since appending to value may move its storage.
  const auto emit = [&] {
    cell.type = type;
    cell.raw = value;
    on_cell(static_cast<const StoredCell&>(cell));
  };
  int ret;
  while ((ret = xmlTextReaderRead(r.get())) == 1) {
    const int kind = xmlTextReaderNodeType(r.get());
    if (kind == XML_READER_TYPE_ELEMENT) {
      const xmlChar* tag = xmlTextReaderConstLocalName(r.get());
      const bool empty = xmlTextReaderIsEmptyElement(r.get()) == 1;
      if (tag_is(tag, "row")) {
        // Both early ends, this one and the one for max_row, come at the start of a row, so no row
        // is handed over in part.
        if (pass.stop && pass.stop->load()) return;
        const std::string rn = reader_attr(r.get(), "r");
        row = rn.empty() ? next_row : row_number(rn);
        if (row < 1 || row > 1048576) throw std::runtime_error("bad row number in " + name);
        if (row > pass.max_row) return;
        next_row = row + 1;
        next_col = 0;
        // An element without content gives no end event, so an empty row is closed at once; the
        // same holds for an empty cell below.
        if (empty) on_row_end(row);
      } else if (tag_is(tag, "c")) {
        if (row == 0) throw std::runtime_error("a cell outside a row in " + name);
        // Each cell element counts, with or without a value, so a sheet made of empty cells is
        // bounded too.
        if (++cells > kMaxSheetCells) throw std::runtime_error(too_many_cells());
        type = reader_attr(r.get(), "t");
        const std::string s = reader_attr(r.get(), "s");
        cell.style = s.empty() ? -1 : std::atoi(s.c_str());
        const int col = column_of(reader_attr(r.get(), "r"));
        // A reference that is missing or names no valid column falls back to the place after the
        // last cell.
        cell.col = col >= 0 ? col : next_col;
        cell.row = row;
        next_col = cell.col + 1;
        value.clear();
        cell.has_value = false;
        if (empty) emit();
      } else if (tag_is(tag, "f")) {
        // Keeps the formula's text out of the value: what is read is the result stored in v, and
        // nothing is calculated here.
        in_formula = !empty;
      } else if ((tag_is(tag, "v") || tag_is(tag, "t")) && !empty) {
        in_value = true;
        cell.has_value = true;
      }
    } else if (kind == XML_READER_TYPE_END_ELEMENT) {
      const xmlChar* tag = xmlTextReaderConstLocalName(r.get());
      if (tag_is(tag, "v") || tag_is(tag, "t")) {
        in_value = false;
      } else if (tag_is(tag, "f")) {
        in_formula = false;
      } else if (tag_is(tag, "c")) {
        emit();
      } else if (tag_is(tag, "row")) {
        on_row_end(row);
      }
    } else if ((kind == XML_READER_TYPE_TEXT || kind == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                kind == XML_READER_TYPE_CDATA) &&
               in_value && !in_formula) {
      const xmlChar* v = xmlTextReaderConstValue(r.get());
      if (v) value += reinterpret_cast<const char*>(v);
    }
  }
  // The loop ends alike at the end of the part and at a parse error, and only ret tells them
  // apart. The cells before the damage have already been handed to the callback by then.
  if (ret < 0) throw std::runtime_error("part " + name + " is not valid XML");
}

// An opened workbook: its sheets (name and part) and, when wanted, its shared strings.
struct Book {
  // The shared strings are loaded whole before any scan, because cells refer to them by index in
  // any order. Callers that want only names or the extent pass false and save that work.
  explicit Book(const std::filesystem::path& file, bool with_strings = true) : zip(file), sheets(workbook_sheets(zip)) {
    if (with_strings && zip.has("xl/sharedStrings.xml")) strings = shared_strings(zip.read("xl/sharedStrings.xml"));
  }
  // Runs the pass over sheet `index` (nothing for a sheet whose part is missing).
  template <typename OnCell, typename OnRowEnd>
  void scan(std::size_t index, const SheetPass& pass, OnCell&& on_cell, OnRowEnd&& on_row_end) const {
    const std::string& part = sheets[index].second;
    if (part.empty() || !zip.has(part)) return;
    scan_sheet(zip.read(part), part, pass, on_cell, on_row_end);
  }
  // zip has to stay declared ahead of sheets: members are initialised in the order of their
  // declaration, and sheets is read from zip.
  Archive zip;
  std::vector<std::pair<std::string, std::string>> sheets;
  SharedStrings strings;
};

// What the texts a view holds may come to in all: cells repeating one long shared string
// would otherwise multiply it.
class TextBudget {
 public:
  void take(std::size_t bytes) {
    used_ += bytes;
    if (used_ > ::vexo::office::kMaxPackageBytes) throw std::runtime_error("the sheet's texts are larger than 256 MB");
  }

 private:
  std::size_t used_ = 0;
};

// ---- .xls, through FreeXL ----

struct XlsHandle {
  const void* h = nullptr;
  explicit XlsHandle(const std::filesystem::path& file) {
    if (freexl_open(file.c_str(), &h) != FREEXL_OK) {
      // The destructor does not run when a constructor throws, so a handle that freexl_open has
      // already set is closed here.
      if (h) freexl_close(h);
      throw std::runtime_error("not a valid Excel 97-2003 workbook");
    }
  }
  ~XlsHandle() { freexl_close(h); }
  // A copy would close the same handle a second time.
  XlsHandle(const XlsHandle&) = delete;
  XlsHandle& operator=(const XlsHandle&) = delete;
  unsigned int count() const {
    unsigned int n = 0;
    if (freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &n) != FREEXL_OK)
      throw std::runtime_error("cannot read the workbook's sheets");
    return n;
  }
  std::optional<std::string> name(unsigned short i) const {
    const char* raw = nullptr;
    if (freexl_get_worksheet_name(h, i, &raw) != FREEXL_OK) return std::nullopt;
    return raw ? raw : "";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const unsigned int n = count();
    // An unreadable name becomes "" instead of being left out, so that a position in the list is
    // still the sheet's index for select().
    for (unsigned short i = 0; i < n; ++i) out.push_back(name(i).value_or(""));
    return out;
  }
  // Makes sheet `i` the one read; its rows and columns, or nothing when it cannot be read.
  std::optional<std::pair<unsigned int, unsigned short>> select(unsigned short i) const {
    // The active sheet is a state of the handle, so select() has to come before scan(), and a
    // later select() changes what scan() reads. The method is const only as regards the pointer.
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_select_active_worksheet(h, i) != FREEXL_OK || freexl_worksheet_dimensions(h, &rows, &columns) != FREEXL_OK)
      return std::nullopt;
    return std::pair{rows, columns};
  }
  // The one pass over the selected sheet's first `max_rows` rows: `on_cell(row, col, value)`
  // for every cell FreeXL reads, `on_row_end()` after each row; `stop` is checked at each row.
  template <typename OnCell, typename OnRowEnd>
  void scan(unsigned int rows, unsigned short columns, unsigned int max_rows, const std::atomic<bool>* stop,
            OnCell&& on_cell, OnRowEnd&& on_row_end) const {
    for (unsigned int row = 0; row < rows && row < max_rows; ++row) {
      if (stop && stop->load()) return;
      for (unsigned short col = 0; col < columns; ++col) {
        FreeXL_CellValue v;
        // A cell that cannot be read is passed over, and its row still ends with on_row_end.
        if (freexl_get_cell_value(h, row, col, &v) == FREEXL_OK) on_cell(row, col, static_cast<const FreeXL_CellValue&>(v));
      }
      on_row_end();
    }
  }
};

}  // namespace

// ---- The text views ----

std::vector<SheetRows> xlsx_sheets(const std::filesystem::path& file, int max_sheets, int max_rows) {
  // Values keep their column, but rows without values are dropped, so a position in the result is
  // not the row's number. max_rows bounds the row number in the sheet, which means that blank rows
  // use it up too.
  const Book book(file);
  std::vector<SheetRows> out;
  TextBudget budget;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    if (static_cast<int>(out.size()) >= max_sheets) break;
    SheetRows sheet{book.sheets[i].first, {}};
    std::vector<std::string> row;
    bool row_has_value = false;
    book.scan(
        i, SheetPass{max_rows, nullptr},
        [&](const StoredCell& c) {
          if (!c.has_value) return;
          const auto [v, chars] = cell_value(c.type, c.raw, book.strings);
          if (v.empty()) return;
          // A row grows only as far as its last value, so rows differ in length; a single value in
          // column C comes after two empty texts.
          if (static_cast<int>(row.size()) <= c.col) row.resize(c.col + 1);
          budget.take(v.size());
          row[c.col] = std::string(v);
          row_has_value = true;
        },
        [&](int) {
          if (row_has_value) sheet.rows.push_back(row);
          row.clear();
          row_has_value = false;
        });
    out.push_back(std::move(sheet));
  }
  return out;
}

// Writes a heading for each sheet and a line for each row with values, as in "=== Sheet: A ==="
// followed by "x | y". A wanted name that no sheet has gives an empty text, not an error. The
// sheet count covers the whole workbook, also when one sheet was wanted or a stop ended the work
// early.
Workbook xlsx_text(const std::filesystem::path& file, const std::optional<std::string>& wanted,
                   const std::atomic<bool>& stop, std::size_t max_chars) {
  const Book book(file);
  BoundedText out(max_chars);
  RowText row(out);
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    if (stop.load()) break;
    const std::string& name = book.sheets[i].first;
    if (wanted && name != *wanted) continue;
    // Asks whether anything was written, not whether this is the first sheet, since sheets skipped
    // by name leave no text to part from.
    if (!out.empty()) out.append("\n\n");
    out.append("=== Sheet: " + name + " ===");
    book.scan(
        i, SheetPass{kMaxSheetRows, &stop},
        [&](const StoredCell& c) {
          if (!c.has_value) return;
          const auto [v, chars] = cell_value(c.type, c.raw, book.strings);
          row.cell(v, chars);
        },
        [&](int) { row.end(); });
    row.end();
  }
  return std::move(out).finish(static_cast<int>(book.sheets.size()));
}

// Gives the same layout as xlsx_text. A sheet whose name cannot be read is left out, and one that
// cannot be selected gives its heading only.
Workbook xls_text(const std::filesystem::path& file, const std::optional<std::string>& wanted,
                  const std::atomic<bool>& stop, std::size_t max_chars) {
  const XlsHandle book(file);
  const unsigned int count = book.count();
  BoundedText out(max_chars);
  RowText row_text(out);
  // Cells of one shared string share its text: its length is counted once.
  std::unordered_map<const char*, std::size_t> shared_chars;
  for (unsigned short i = 0; i < count; ++i) {
    if (stop.load()) break;
    const auto name = book.name(i);
    if (!name) continue;
    if (wanted && *name != *wanted) continue;
    if (!out.empty()) out.append("\n\n");
    out.append("=== Sheet: " + *name + " ===");
    const auto size = book.select(i);
    if (!size) continue;
    book.scan(
        size->first, size->second, static_cast<unsigned int>(kMaxSheetRows), &stop,
        [&](unsigned int, unsigned short, const FreeXL_CellValue& v) {
          char buf[32];
          switch (v.type) {
            case FREEXL_CELL_INT: {
              const std::string text = std::to_string(v.value.int_value);
              row_text.cell(text, text.size());
              break;
            }
            case FREEXL_CELL_DOUBLE: {
              const double d = v.value.double_value;
              // Whole numbers below 1e15 are printed without point or exponent, so 3.0 reads "3".
              // The others get 15 significant digits, so 0.1 reads "0.1" and not the longer
              // decimal expansion of its binary value. Both forms fit the 32 bytes.
              if (std::floor(d) == d && std::fabs(d) < 1e15) {
                std::snprintf(buf, sizeof buf, "%.0f", d);
              } else {
                std::snprintf(buf, sizeof buf, "%.15g", d);
              }
              row_text.cell(buf, std::strlen(buf));
              break;
            }
            case FREEXL_CELL_SST_TEXT:
              if (v.value.text_value) {
                auto [it, added] = shared_chars.try_emplace(v.value.text_value, 0);
                if (added) it->second = utf8::length(v.value.text_value);
                row_text.cell(v.value.text_value, it->second);
              }
              break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
              if (v.value.text_value) row_text.cell(v.value.text_value, utf8::length(v.value.text_value));
              break;
            default:
              break;
          }
        },
        [&] { row_text.end(); });
  }
  return std::move(out).finish(static_cast<int>(count));
}

// ---- The typed sheet reader ----

namespace {

// The .xls side of read_sheet. last_row and last_col are the dimensions FreeXL reports, taken
// before the trimming below, so they can exceed the rows and columns returned.
TypedSheet read_xls(const std::filesystem::path& file, const std::optional<std::string>& wanted, bool values) {
  const XlsHandle book(file);
  const auto names = book.names();
  const std::size_t index = pick_sheet(names, wanted);
  TypedSheet sheet;
  sheet.name = names[index];
  const auto size = book.select(static_cast<unsigned short>(index));
  if (!size) throw std::runtime_error("cannot read sheet '" + sheet.name + "'");
  const auto [rows, columns] = *size;
  // Checked before the full grid is allocated below; the product is taken in size_t so that it
  // does not wrap in unsigned int.
  if (static_cast<std::size_t>(rows) * columns > kMaxSheetCells) throw std::runtime_error(too_many_cells());
  sheet.last_row = static_cast<int>(rows);
  sheet.last_col = columns;
  if (!values) return sheet;
  sheet.rows.assign(rows, std::vector<CellValue>(columns));
  TextBudget budget;
  book.scan(
      rows, columns, rows, nullptr,
      [&](unsigned int row, unsigned short col, const FreeXL_CellValue& v) {
        CellValue& c = sheet.rows[row][col];
        switch (v.type) {
          case FREEXL_CELL_INT:
            c.kind = CellValue::Kind::integer;
            c.number = v.value.int_value;
            break;
          case FREEXL_CELL_DOUBLE:
            c.kind = CellValue::Kind::number;
            c.number = v.value.double_value;
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          // A time without a date stays text, since Kind::date counts seconds since 1970 and
          // iso_to_unix needs the day.
          case FREEXL_CELL_TIME:
            if (v.value.text_value) {
              c.kind = CellValue::Kind::text;
              c.text = v.value.text_value;
              budget.take(c.text.size());
            }
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
            if (v.value.text_value) {
              if (auto t = iso_to_unix(v.value.text_value)) {
                c.kind = CellValue::Kind::date;
                c.number = *t;
              } else {
                c.kind = CellValue::Kind::text;
                c.text = v.value.text_value;
                budget.take(c.text.size());
              }
            }
            break;
          default:
            break;
        }
      },
      [] {});
  // Trailing rows and columns without values go, as in the package reader.
  while (!sheet.rows.empty() &&
         std::all_of(sheet.rows.back().begin(), sheet.rows.back().end(),
                     [](const CellValue& c) { return c.kind == CellValue::Kind::empty; }))
    sheet.rows.pop_back();
  // The width is the furthest column with a value in any row. Each row is searched from its end,
  // and only down to the width found so far, as nothing nearer could widen it.
  std::size_t width = 0;
  for (const auto& row : sheet.rows)
    for (std::size_t i = row.size(); i > width; --i)
      if (row[i - 1].kind != CellValue::Kind::empty) {
        width = i;
        break;
      }
  for (auto& row : sheet.rows) row.resize(width);
  return sheet;
}

}  // namespace

// The sheet list is enough here, so the shared strings are not loaded.
std::vector<std::string> sheet_names(const std::filesystem::path& file) {
  if (is_xls(file)) return XlsHandle(file).names();
  const Book book(file, false);
  std::vector<std::string> out;
  for (const auto& [name, part] : book.sheets) out.push_back(name);
  return out;
}

// Reads one sheet into a grid of typed values. Without `values` only the name and the extent are
// filled. last_row and last_col cover every cell element, also one that holds only a style,
// whereas the rows end at the last value.
TypedSheet read_sheet(const std::filesystem::path& file, const std::optional<std::string>& wanted, bool values) {
  if (is_xls(file)) return read_xls(file, wanted, values);
  const Book book(file, values);
  std::vector<std::string> names;
  for (const auto& s : book.sheets) names.push_back(s.first);
  const std::size_t index = pick_sheet(names, wanted);
  const BookFacts facts = book_facts(book.zip);
  TypedSheet sheet;
  sheet.name = names[index];
  TextBudget budget;
  book.scan(
      index, SheetPass{},
      [&](const StoredCell& c) {
        sheet.last_row = std::max(sheet.last_row, c.row);
        sheet.last_col = std::max(sheet.last_col, c.col + 1);
        if (!values || !c.has_value) return;
        CellValue v = typed_value(c.type, c.raw, c.style, book.strings, facts);
        if (v.kind == CellValue::Kind::empty) return;
        budget.take(v.text.size());
        auto& rows = sheet.rows;
        // Rows are placed by their number, so gaps are filled with empty rows: a first value in
        // row 5 makes five rows.
        if (static_cast<int>(rows.size()) < c.row) rows.resize(c.row);
        auto& row = rows[c.row - 1];
        if (static_cast<int>(row.size()) <= c.col) row.resize(c.col + 1);
        row[c.col] = std::move(v);
      },
      [](int) {});
  // The grid the values are squared into is bounded as the cells are: a value far down and
  // one far right would otherwise ask for rows times columns cells.
  std::size_t width = 0;
  for (const auto& row : sheet.rows) width = std::max(width, row.size());
  // Tested before square_rows allocates. One value in A1048576 and one in J1 would ask for
  // 1,048,576 * 10 = 10,485,760 cells, which is over the bound although the part holds two.
  if (sheet.rows.size() * width > kMaxSheetCells) throw std::runtime_error(too_many_cells());
  square_rows(sheet);
  return sheet;
}

// ---- The slide reader ----

namespace {

using ::vexo::office::Package;
namespace rel = ::vexo::office::rel;

// An attribute without a namespace; nothing when absent.
std::optional<std::string> plain_attr(const xmlNode* n, const char* local) {
  // Unlike attr, this tells an absent attribute from an empty one and passes over those with a
  // prefix.
  for (const xmlAttr* a = n ? n->properties : nullptr; a; a = a->next) {
    if (a->ns || std::strcmp(reinterpret_cast<const char*>(a->name), local) != 0) continue;
    return node_text(reinterpret_cast<const xmlNode*>(a));
  }
  return std::nullopt;
}

const xmlNode* find_descendant(const xmlNode* n, const char* local) {
  // Searches depth first in document order, with a stack of its own instead of recursion; `n`
  // itself is no match.
  std::vector<const xmlNode*> stack{n};
  while (!stack.empty()) {
    const xmlNode* x = stack.back();
    stack.pop_back();
    if (x != n && is(x, local)) return x;
    for (const xmlNode* c = x->last; c; c = c->prev)
      if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
  }
  return nullptr;
}

// "#" and the six upper-case hex digits of an explicit RGB colour under `fill_parent`'s solid
// fill; nothing for theme, scheme or absent colours.
std::optional<std::string> color_to_hex(const xmlNode* fill_parent) {
  // "ff8800" gives "#FF8800". The casts to unsigned char are needed because isxdigit and toupper
  // are undefined for negative values.
  const auto val = plain_attr(child(child(fill_parent, "solidFill"), "srgbClr"), "val");
  if (!val || val->size() != 6) return std::nullopt;
  std::string out = "#";
  for (char c : *val) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<bool> run_flag(const xmlNode* rpr, const char* local) {
  // Three answers: on, off, or nothing when the run does not say, so that a caller can tell "not
  // bold" from "not stated".
  const auto v = plain_attr(rpr, local);
  if (!v) return std::nullopt;
  return *v == "1" || *v == "true";
}

DeckRun deck_run(const xmlNode* r) {
  DeckRun run;
  const xmlNode* rpr = child(r, "rPr");
  if (!rpr) return run;
  if (auto f = plain_attr(child(rpr, "latin"), "typeface"); f && !f->empty()) run.font = *f;
  // sz counts hundredths of a point. The division keeps whole points, so 1800 gives 18 and 1850
  // gives 18 as well.
  if (auto sz = plain_attr(rpr, "sz")) run.size = std::atol(sz->c_str()) / 100;
  run.color = color_to_hex(rpr);
  run.bold = run_flag(rpr, "b");
  run.italic = run_flag(rpr, "i");
  return run;
}

// A DrawingML paragraph's text: its runs' and fields' texts, breaks as line feeds.
std::string drawing_paragraph_text(const xmlNode* p) {
  std::string out;
  for (const xmlNode* c = p->children; c; c = c->next) {
    if (is(c, "r") || is(c, "fld")) {
      if (const xmlNode* t = child(c, "t")) out += node_text(t);
    } else if (is(c, "br")) {
      out += '\n';
    }
  }
  return out;
}

// The paragraphs (a:p) of an element's text body.
std::vector<DeckParagraph> body_paragraphs(const xmlNode* owner) {
  std::vector<DeckParagraph> out;
  // A shape and a table cell both keep their paragraphs in a txBody child, so this serves both.
  for (const xmlNode* p = child(owner, "txBody") ? child(owner, "txBody")->children : nullptr; p; p = p->next) {
    if (!is(p, "p")) continue;
    DeckParagraph para;
    para.text = drawing_paragraph_text(p);
    para.level = std::atoi(plain_attr(child(p, "pPr"), "lvl").value_or("0").c_str());
    // Only runs are listed, while the text also takes in fields and breaks, so text and runs
    // cannot be matched piece by piece.
    for (const xmlNode* r = p->children; r; r = r->next)
      if (is(r, "r")) para.runs.push_back(deck_run(r));
    out.push_back(std::move(para));
  }
  return out;
}

std::string joined_lines(const std::vector<DeckParagraph>& paragraphs) {
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) out += (i ? "\n" : "") + paragraphs[i].text;
  return out;
}

// The text shapes and tables of a shape tree, groups' members after their group.
void deck_shapes(const xmlNode* tree, int depth, std::vector<DeckShape>& out) {
  // Pictures, connectors and frames without a table, such as charts, are passed over. A shape
  // without text is kept, with no or empty paragraphs, and the callers decide what to do with it.
  for (const xmlNode* c = tree ? tree->children : nullptr; c; c = c->next) {
    if (is(c, "sp")) {
      DeckShape shape;
      shape.depth = depth;
      if (const xmlNode* ph = child(child(child(c, "nvSpPr"), "nvPr"), "ph")) {
        const auto idx = plain_attr(ph, "idx");
        // A placeholder that names no idx gets 0, so the field is set for each placeholder and
        // unset for a free shape.
        shape.placeholder = idx ? std::atoi(idx->c_str()) : 0;
        shape.placeholder_type = plain_attr(ph, "type").value_or("");
      }
      shape.paragraphs = body_paragraphs(c);
      out.push_back(std::move(shape));
    } else if (is(c, "graphicFrame")) {
      const xmlNode* tbl = find_descendant(c, "tbl");
      if (!tbl) continue;
      DeckShape shape;
      shape.depth = depth;
      shape.table = true;
      for (const xmlNode* tr = tbl->children; tr; tr = tr->next) {
        if (!is(tr, "tr")) continue;
        std::vector<std::string> row;
        for (const xmlNode* tc = tr->children; tc; tc = tc->next)
          if (is(tc, "tc")) row.push_back(joined_lines(body_paragraphs(tc)));
        shape.cells.push_back(std::move(row));
      }
      out.push_back(std::move(shape));
    } else if (is(c, "grpSp")) {
      // The group has no entry of its own; its members follow in place, one level deeper.
      deck_shapes(c, depth + 1, out);
    }
  }
}

const xmlNode* shape_tree(Package& pkg, const std::string& part) {
  return child(child(xmlDocGetRootElement(pkg.xml(part)), "cSld"), "spTree");
}

// The body placeholder's text of the slide's notes page, trimmed.
std::string notes_of(Package& pkg, const std::string& slide) {
  // The first relationship of this type with a body placeholder settles the text. One whose part
  // is not there ends the search with an empty answer.
  for (const auto& r : pkg.relationships(slide)) {
    if (r.type != rel::type("notesSlide")) continue;
    const auto part = pkg.target_part(slide, r);
    if (!part || !pkg.has(*part)) return {};
    std::vector<DeckShape> shapes;
    deck_shapes(shape_tree(pkg, *part), 0, shapes);
    for (const auto& s : shapes) {
      // Other shapes on a notes page, such as the slide number, would add text that is not part of
      // the notes.
      if (s.depth != 0 || s.table || !s.placeholder || s.placeholder_type != "body") continue;
      return std::string(halvo::text::trim(joined_lines(s.paragraphs)));
    }
  }
  return {};
}

// The layout names of the presentation's first master, in the master's order.
std::vector<std::string> layout_names(Package& pkg, const std::string& main, const xmlNode* root) {
  std::vector<std::string> out;
  // child() gives the first entry only, so the layouts of further masters are not listed.
  const xmlNode* master_id = child(child(root, "sldMasterIdLst"), "sldMasterId");
  if (!master_id) return out;
  for (const auto& r : pkg.relationships(main)) {
    if (r.id != relationship_id(master_id) || r.type != rel::type("slideMaster")) continue;
    const auto master = pkg.target_part(main, r);
    if (!master || !pkg.has(*master)) break;
    const auto master_rels = pkg.relationships(*master);
    const xmlNode* list = child(xmlDocGetRootElement(pkg.xml(*master)), "sldLayoutIdLst");
    for (const xmlNode* lid = list ? list->children : nullptr; lid; lid = lid->next) {
      if (!is(lid, "sldLayoutId")) continue;
      // The master lists its layouts by relationship id, and each id is looked up here, so the
      // order is the list's and not that of the relationships. A layout without a name adds "",
      // one whose part is not there adds nothing.
      for (const auto& lr : master_rels) {
        if (lr.id != relationship_id(lid)) continue;
        const auto layout = pkg.target_part(*master, lr);
        if (layout && pkg.has(*layout))
          out.push_back(plain_attr(child(xmlDocGetRootElement(pkg.xml(*layout)), "cSld"), "name").value_or(""));
      }
    }
  }
  return out;
}

}  // namespace

Deck read_deck(const std::filesystem::path& file) {
  Package pkg = Package::open(file);
  // This path is only the fallback; the part that the package's own relationships name as the main
  // document goes first.
  std::string main = "ppt/presentation.xml";
  if (auto r = pkg.relationship_of_type("", rel::type("officeDocument"))) {
    if (auto part = pkg.target_part("", *r); part && pkg.has(*part)) main = *part;
  }
  if (!pkg.has(main)) throw std::runtime_error("not a PowerPoint presentation (no " + main + ")");
  const xmlNode* root = xmlDocGetRootElement(pkg.xml(main));
  if (!is(root, "presentation")) throw std::runtime_error("not a PowerPoint presentation");
  Deck deck;
  const xmlNode* size = child(root, "sldSz");
  // Kept in the file's own unit, without conversion; a missing size gives 0.
  deck.width = std::atof(plain_attr(size, "cx").value_or("0").c_str());
  deck.height = std::atof(plain_attr(size, "cy").value_or("0").c_str());
  try {
    deck.layouts = layout_names(pkg, main, root);
  } catch (const std::exception&) {
    // A master that cannot be read leaves the list empty; the slides are still read.
  }
  const auto rels = pkg.relationships(main);
  const xmlNode* list = child(root, "sldIdLst");
  for (const xmlNode* id = list ? list->children : nullptr; id; id = id->next) {
    if (!is(id, "sldId")) continue;
    DeckSlide slide;
    std::optional<std::string> part;
    const std::string rid = relationship_id(id);
    for (const auto& r : rels) {
      // A relationship that names no type is taken for what the list says it is.
      if (r.id == rid && (r.type == rel::type("slide") || r.type.empty())) part = pkg.target_part(main, r);
    }
    if (!part || !pkg.has(*part)) {
      // A slide whose part cannot be found stays in the list, marked as missing, so that the
      // slides after it keep their numbers.
      slide.missing = true;
      deck.slides.push_back(std::move(slide));
      continue;
    }
    // Only layouts and notes are read under a catch; an exception from the slide's own part ends
    // the whole read.
    const xmlNode* csld = child(xmlDocGetRootElement(pkg.xml(*part)), "cSld");
    slide.background = color_to_hex(child(child(csld, "bg"), "bgPr"));
    deck_shapes(child(csld, "spTree"), 0, slide.shapes);
    try {
      slide.notes = notes_of(pkg, *part);
    } catch (const std::exception&) {
      // Notes that cannot be read are left out.
    }
    deck.slides.push_back(std::move(slide));
  }
  return deck;
}

// The title is the first shape with text, whatever its placeholder type and at any group depth,
// with its lines kept together. Each later paragraph with text becomes a block of its own, and a
// table is a block even when it comes before the title.
std::vector<Slide> pptx_slides(const std::filesystem::path& file) {
  std::vector<Slide> slides;
  // The Deck is a temporary, but the range binds to its member, which keeps the whole Deck alive
  // until the loop ends. A missing slide has no shapes and gives an empty Slide, so the count
  // stays right.
  for (const auto& s : read_deck(file).slides) {
    Slide slide;
    bool titled = false;
    for (const auto& shape : s.shapes) {
      if (shape.table) {
        SlideBlock block{{}, shape.cells};
        // A text block leaves its table empty, so a table without rows is given one empty row to
        // be told apart from it.
        if (block.table.empty()) block.table.push_back({});
        slide.blocks.push_back(std::move(block));
        continue;
      }
      const std::string title(halvo::text::trim(joined_lines(shape.paragraphs)));
      if (title.empty()) continue;
      if (!titled) {
        slide.title = title;
        titled = true;
        continue;
      }
      for (const auto& p : shape.paragraphs) {
        std::string t(halvo::text::trim(p.text));
        if (!t.empty()) slide.blocks.push_back(SlideBlock{std::move(t), {}});
      }
    }
    slides.push_back(std::move(slide));
  }
  return slides;
}

}  // namespace vexo::tools::office
