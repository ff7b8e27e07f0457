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

bool is(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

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
      for (const xmlNode* c = n->last; c; c = c->prev) stack.push_back(c);
    }
  }
  return out;
}

// A cell's text: its paragraphs joined by line feeds.
std::string cell_text(const xmlNode* tc) {
  std::string out;
  bool first = true;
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
  return nullptr;
}

XmlDoc word_document(const std::filesystem::path& file) {
  Archive zip(file);
  const std::string name = "word/document.xml";
  if (!zip.has(name)) throw std::runtime_error("not a Word document (no " + name + ")");
  return parse_xml(zip.read(name), name);
}

const xmlNode* child(const xmlNode* n, const char* local) {
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (is(c, local)) return c;
  }
  return nullptr;
}

// A run property that is on: present, and its val (if any) not "0", "false" or "none".
bool flag_on(const xmlNode* rpr, const char* local) {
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
    std::string piece = utils::html_escape(text);
    std::string with_breaks;
    for (char c : piece) {
      if (c == '\n') {
        with_breaks += "<br>";
      } else {
        with_breaks += c;
      }
    }
    if (italic) with_breaks = "<em>" + with_breaks + "</em>";
    if (bold) with_breaks = "<strong>" + with_breaks + "</strong>";
    out += with_breaks;
  }
  return out;
}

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
    const bool item = is(c, "p") && is_list_item(c);
    if (in_list && !item) {
      out += "</ul>\n";
      in_list = false;
    }
    if (is(c, "p")) {
      const std::string inner = paragraph_html(c);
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
  if (in_list) out += "</ul>\n";
  return out;
}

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

std::string reader_attr(xmlTextReader* r, const char* name) {
  xmlChar* v = xmlTextReaderGetAttribute(r, reinterpret_cast<const xmlChar*>(name));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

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
  void append(std::string_view piece, std::size_t chars) {
    if (kept_ < limit_) {
      text_ += piece;
      kept_ += chars;
    }
    total_ += chars;
  }
  void append(std::string_view piece) { append(piece, utf8::length(piece)); }
  bool empty() const { return total_ == 0; }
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

struct SharedStrings {
  std::vector<std::string> texts;
  std::vector<std::size_t> chars;  // code points of each text
};

// The shared strings: each item's text runs joined (phonetic runs left out).
SharedStrings shared_strings(const std::string& bytes) {
  std::vector<std::string> out;
  auto r = open_reader(bytes, "sharedStrings.xml");
  int depth_in_phonetic = -1;
  bool in_t = false;
  int ret;
  while ((ret = xmlTextReaderRead(r.get())) == 1) {
    const int type = xmlTextReaderNodeType(r.get());
    const std::string name = reader_name(r.get());
    const int depth = xmlTextReaderDepth(r.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      if (name == "si") out.emplace_back();
      if (name == "rPh" && depth_in_phonetic < 0) depth_in_phonetic = depth;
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
  for (const auto& t : out) shared.chars.push_back(utf8::length(t));
  shared.texts = std::move(out);
  return shared;
}

// A cell's value (a view of the shared string, never a copy) and its code points: a boolean
// reads True or False; other values as stored.
std::pair<std::string_view, std::size_t> cell_value(const std::string& type, const std::string& raw,
                                                    const SharedStrings& strings) {
  if (type == "s") {
    std::size_t index = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
    if (ec != std::errc() || index >= strings.texts.size()) return {};
    return {strings.texts[index], strings.chars[index]};
  }
  if (type == "b") {
    const std::string_view b = raw == "1" ? "True" : "False";
    return {b, b.size()};
  }
  return {raw, utf8::length(raw)};
}

// Row index of a cell reference's row attribute ("12"), 0 when absent.
int row_number(const std::string& r) {
  int n = 0;
  std::from_chars(r.data(), r.data() + r.size(), n);
  return n;
}

void sheet_rows(const std::string& bytes, const std::string& name, const SharedStrings& strings,
                const std::atomic<bool>& stop, BoundedText& out) {
  auto r = open_reader(bytes, name);
  int next_row = 1;
  int current_row = 0;
  RowText row(out);
  std::string cell_type;
  std::string value;
  bool has_value = false;
  bool in_value = false;  // inside <v> or an inline string's <t>
  int ret;
  while ((ret = xmlTextReaderRead(r.get())) == 1) {
    const int type = xmlTextReaderNodeType(r.get());
    const std::string tag = reader_name(r.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      if (tag == "row") {
        if (stop.load()) return;
        const std::string rn = reader_attr(r.get(), "r");
        current_row = rn.empty() ? next_row : row_number(rn);
        next_row = current_row + 1;
        if (current_row > kMaxSheetRows) return;
        if (xmlTextReaderIsEmptyElement(r.get())) current_row = 0;
      } else if (tag == "c") {
        cell_type = reader_attr(r.get(), "t");
        value.clear();
        has_value = false;
        if (xmlTextReaderIsEmptyElement(r.get())) cell_type.clear();
      } else if ((tag == "v" || tag == "t") && !xmlTextReaderIsEmptyElement(r.get())) {
        in_value = true;
        has_value = true;
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (tag == "v" || tag == "t") {
        in_value = false;
      } else if (tag == "c") {
        if (has_value) {
          const auto [v, chars] = cell_value(cell_type, value, strings);
          row.cell(v, chars);
        }
      } else if (tag == "row") {
        row.end();
      }
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) &&
               in_value) {
      const xmlChar* v = xmlTextReaderConstValue(r.get());
      if (v) value += reinterpret_cast<const char*>(v);
    }
  }
  if (ret < 0) throw std::runtime_error("part " + name + " is not valid XML");
}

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

}  // namespace

namespace {

// The workbook's sheets in order: name and part.
std::vector<std::pair<std::string, std::string>> workbook_sheets(const Archive& zip) {
  if (!zip.has("xl/workbook.xml")) throw std::runtime_error("not an Excel workbook (no xl/workbook.xml)");
  XmlDoc book = parse_xml(zip.read("xl/workbook.xml"), "xl/workbook.xml");
  std::map<std::string, std::string> targets;  // relationship id → part
  if (zip.has("xl/_rels/workbook.xml.rels")) {
    XmlDoc rels = parse_xml(zip.read("xl/_rels/workbook.xml.rels"), "xl/_rels/workbook.xml.rels");
    const xmlNode* root = xmlDocGetRootElement(rels.get());
    for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
      if (is(c, "Relationship")) targets[attr(c, "Id")] = join_path("xl", attr(c, "Target"));
    }
  }
  std::vector<std::pair<std::string, std::string>> sheets;  // name, part
  const xmlNode* root = xmlDocGetRootElement(book.get());
  for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
    if (!is(c, "sheets")) continue;
    for (const xmlNode* s = c->children; s; s = s->next) {
      if (is(s, "sheet")) sheets.emplace_back(attr(s, "name"), targets[attr(s, "id")]);
    }
  }
  return sheets;
}

// The 0-based column of a cell reference ("B3" is 1); -1 without letters.
int column_of(const std::string& ref) {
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

std::vector<std::vector<std::string>> sheet_grid(const std::string& bytes, const std::string& name,
                                                 const SharedStrings& strings, int max_rows) {
  std::vector<std::vector<std::string>> rows;
  auto r = open_reader(bytes, name);
  int next_row = 1;
  std::vector<std::string> row;
  bool row_has_value = false;
  int next_col = 0;
  int cell_col = 0;
  std::string cell_type, value;
  bool has_value = false, in_value = false;
  int ret;
  while ((ret = xmlTextReaderRead(r.get())) == 1) {
    const int type = xmlTextReaderNodeType(r.get());
    const std::string tag = reader_name(r.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      if (tag == "row") {
        const std::string rn = reader_attr(r.get(), "r");
        const int number = rn.empty() ? next_row : row_number(rn);
        next_row = number + 1;
        if (number > max_rows) break;
        row.clear();
        row_has_value = false;
        next_col = 0;
      } else if (tag == "c") {
        cell_type = reader_attr(r.get(), "t");
        const int col = column_of(reader_attr(r.get(), "r"));
        cell_col = col >= 0 ? col : next_col;
        next_col = cell_col + 1;
        value.clear();
        has_value = false;
      } else if ((tag == "v" || tag == "t") && !xmlTextReaderIsEmptyElement(r.get())) {
        in_value = true;
        has_value = true;
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (tag == "v" || tag == "t") {
        in_value = false;
      } else if (tag == "c" && has_value) {
        const auto [v, chars] = cell_value(cell_type, value, strings);
        if (!v.empty()) {
          if (static_cast<int>(row.size()) <= cell_col) row.resize(cell_col + 1);
          row[cell_col] = std::string(v);
          row_has_value = true;
        }
      } else if (tag == "row") {
        if (row_has_value) rows.push_back(row);
      }
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) &&
               in_value) {
      const xmlChar* v = xmlTextReaderConstValue(r.get());
      if (v) value += reinterpret_cast<const char*>(v);
    }
  }
  if (ret < 0) throw std::runtime_error("part " + name + " is not valid XML");
  return rows;
}

}  // namespace

std::vector<SheetRows> xlsx_sheets(const std::filesystem::path& file, int max_sheets, int max_rows) {
  Archive zip(file);
  const auto sheets = workbook_sheets(zip);
  const SharedStrings strings = zip.has("xl/sharedStrings.xml")
                                    ? shared_strings(zip.read("xl/sharedStrings.xml"))
                                    : SharedStrings{};
  std::vector<SheetRows> out;
  for (const auto& [name, part] : sheets) {
    if (static_cast<int>(out.size()) >= max_sheets) break;
    SheetRows sheet{name, {}};
    if (!part.empty() && zip.has(part)) sheet.rows = sheet_grid(zip.read(part), part, strings, max_rows);
    out.push_back(std::move(sheet));
  }
  return out;
}

namespace {

// The slide parts of a presentation in their order.
std::vector<std::string> slide_parts(const Archive& zip) {
  const std::string pres = "ppt/presentation.xml";
  if (!zip.has(pres)) throw std::runtime_error("not a PowerPoint presentation (no " + pres + ")");
  std::map<std::string, std::string> targets;
  const std::string rels_name = "ppt/_rels/presentation.xml.rels";
  if (zip.has(rels_name)) {
    XmlDoc rels = parse_xml(zip.read(rels_name), rels_name);
    const xmlNode* root = xmlDocGetRootElement(rels.get());
    for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
      if (is(c, "Relationship")) targets[attr(c, "Id")] = join_path("ppt", attr(c, "Target"));
    }
  }
  XmlDoc doc = parse_xml(zip.read(pres), pres);
  std::vector<std::string> parts;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
    if (!is(c, "sldIdLst")) continue;
    for (const xmlNode* s = c->children; s; s = s->next) {
      if (is(s, "sldId")) parts.push_back(targets[relationship_id(s)]);
    }
  }
  return parts;
}

// The paragraphs (a:p) of a text body, each as its text.
std::vector<std::string> shape_paragraphs(const xmlNode* sp) {
  std::vector<std::string> out;
  const xmlNode* body = child(sp, "txBody");
  for (const xmlNode* p = body ? body->children : nullptr; p; p = p->next) {
    if (is(p, "p")) out.push_back(paragraph_text(p));
  }
  return out;
}

const xmlNode* find_descendant(const xmlNode* n, const char* local) {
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

void read_shapes(const xmlNode* tree, Slide& slide, bool& titled) {
  for (const xmlNode* c = tree->children; c; c = c->next) {
    if (is(c, "sp")) {
      const auto paragraphs = shape_paragraphs(c);
      std::string whole;
      for (std::size_t i = 0; i < paragraphs.size(); ++i) whole += (i ? "\n" : "") + paragraphs[i];
      const std::string title(halvo::text::trim(whole));
      if (title.empty()) continue;
      if (!titled) {
        slide.title = title;
        titled = true;
        continue;
      }
      for (const auto& p : paragraphs) {
        std::string t(halvo::text::trim(p));
        if (!t.empty()) slide.blocks.push_back(SlideBlock{std::move(t), {}});
      }
    } else if (is(c, "graphicFrame")) {
      const xmlNode* tbl = find_descendant(c, "tbl");
      if (!tbl) continue;
      SlideBlock block;
      for (const xmlNode* tr = tbl->children; tr; tr = tr->next) {
        if (!is(tr, "tr")) continue;
        std::vector<std::string> row;
        for (const xmlNode* tc = tr->children; tc; tc = tc->next) {
          if (!is(tc, "tc")) continue;
          const auto ps = shape_paragraphs(tc);
          std::string cell;
          for (std::size_t i = 0; i < ps.size(); ++i) cell += (i ? "\n" : "") + ps[i];
          row.push_back(cell);
        }
        block.table.push_back(std::move(row));
      }
      if (block.table.empty()) block.table.push_back({});
      slide.blocks.push_back(std::move(block));
    } else if (is(c, "grpSp")) {
      read_shapes(c, slide, titled);
    }
  }
}

}  // namespace

std::vector<Slide> pptx_slides(const std::filesystem::path& file) {
  Archive zip(file);
  std::vector<Slide> slides;
  for (const auto& part : slide_parts(zip)) {
    Slide slide;
    if (!part.empty() && zip.has(part)) {
      XmlDoc doc = parse_xml(zip.read(part), part);
      const xmlNode* root = xmlDocGetRootElement(doc.get());
      const xmlNode* tree = child(child(root, "cSld"), "spTree");
      bool titled = false;
      if (tree) read_shapes(tree, slide, titled);
    }
    slides.push_back(std::move(slide));
  }
  return slides;
}

Workbook xlsx_text(const std::filesystem::path& file, const std::optional<std::string>& wanted,
                   const std::atomic<bool>& stop, std::size_t max_chars) {
  Archive zip(file);
  const auto sheets = workbook_sheets(zip);
  const SharedStrings strings = zip.has("xl/sharedStrings.xml")
                                    ? shared_strings(zip.read("xl/sharedStrings.xml"))
                                    : SharedStrings{};
  BoundedText out(max_chars);
  for (const auto& [name, part] : sheets) {
    if (stop.load()) break;
    if (wanted && name != *wanted) continue;
    if (!out.empty()) out.append("\n\n");
    out.append("=== Sheet: " + name + " ===");
    if (!part.empty() && zip.has(part)) sheet_rows(zip.read(part), part, strings, stop, out);
  }
  return std::move(out).finish(static_cast<int>(sheets.size()));
}

Workbook xls_text(const std::filesystem::path& file, const std::optional<std::string>& wanted,
                  const std::atomic<bool>& stop, std::size_t max_chars) {
  const void* handle = nullptr;
  if (freexl_open(file.c_str(), &handle) != FREEXL_OK) {
    if (handle) freexl_close(handle);
    throw std::runtime_error("not a valid Excel 97-2003 workbook");
  }
  struct Closer {
    const void* h;
    ~Closer() { freexl_close(h); }
  } closer{handle};
  unsigned int count = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK)
    throw std::runtime_error("cannot read the workbook's sheets");
  BoundedText out(max_chars);
  RowText row_text(out);
  // Cells of one shared string share its text: its length is counted once.
  std::unordered_map<const char*, std::size_t> shared_chars;
  for (unsigned short i = 0; i < count; ++i) {
    if (stop.load()) break;
    const char* raw_name = nullptr;
    if (freexl_get_worksheet_name(handle, i, &raw_name) != FREEXL_OK) continue;
    const std::string name = raw_name ? raw_name : "";
    if (wanted && name != *wanted) continue;
    if (!out.empty()) out.append("\n\n");
    out.append("=== Sheet: " + name + " ===");
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_select_active_worksheet(handle, i) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK)
      continue;
    for (unsigned int row = 0; row < rows && row < static_cast<unsigned int>(kMaxSheetRows); ++row) {
      if (stop.load()) break;
      for (unsigned short col = 0; col < columns; ++col) {
        FreeXL_CellValue v;
        if (freexl_get_cell_value(handle, row, col, &v) != FREEXL_OK) continue;
        char buf[32];
        switch (v.type) {
          case FREEXL_CELL_INT: {
            const std::string text = std::to_string(v.value.int_value);
            row_text.cell(text, text.size());
            break;
          }
          case FREEXL_CELL_DOUBLE: {
            const double d = v.value.double_value;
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
      }
      row_text.end();
    }
  }
  return std::move(out).finish(static_cast<int>(count));
}

// ---- The typed sheet reader ----

namespace {

bool builtin_date_format(int id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A format code shows a date or time when, outside quoted texts, escaped characters and
// bracketed sections (colours, locales), it holds d, m, y, h or s.
bool custom_date_format(std::string_view code) {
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
    facts.date_styles.push_back(it != custom.end() ? it->second : builtin_date_format(id));
  }
  return facts;
}

// Days of the 1900 system (1899-12-30 as day 0, which also absorbs the leap day the format
// counts in 1900 for serials from 61) or the 1904 system, to seconds since 1970, to the
// millisecond.
double serial_to_unix(double serial, bool date1904) {
  const double epoch_days = date1904 ? 24107.0 : 25569.0;
  if (!date1904 && serial < 60) serial += 1;
  return std::round((serial - epoch_days) * 86400.0 * 1000.0) / 1000.0;
}

bool integer_text(std::string_view raw) {
  if (raw.empty()) return false;
  std::size_t i = raw[0] == '-' ? 1 : 0;
  if (i == raw.size() || raw.size() - i > 15) return false;
  for (; i < raw.size(); ++i)
    if (raw[i] < '0' || raw[i] > '9') return false;
  return true;
}

CellValue typed_value(const std::string& type, const std::string& raw, int style, const SharedStrings& strings,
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

std::string too_many_cells() { return "the sheet has more than 10,000,000 cells"; }

void typed_grid(const std::string& bytes, const std::string& name, const SharedStrings& strings,
                const BookFacts& facts, bool values, TypedSheet& out) {
  auto r = open_reader(bytes, name);
  int next_row = 1, current_row = 0, next_col = 0, cell_col = 0, style = -1;
  std::size_t cells = 0;
  std::string cell_type, value;
  bool has_value = false, in_value = false, in_formula = false;
  int ret;
  while ((ret = xmlTextReaderRead(r.get())) == 1) {
    const int type = xmlTextReaderNodeType(r.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      const std::string tag = reader_name(r.get());
      if (tag == "row") {
        const std::string rn = reader_attr(r.get(), "r");
        current_row = rn.empty() ? next_row : row_number(rn);
        if (current_row < 1 || current_row > 1048576) throw std::runtime_error("bad row number in " + name);
        next_row = current_row + 1;
        next_col = 0;
      } else if (tag == "c") {
        cell_type = reader_attr(r.get(), "t");
        const std::string s = reader_attr(r.get(), "s");
        style = s.empty() ? -1 : std::atoi(s.c_str());
        const int col = column_of(reader_attr(r.get(), "r"));
        cell_col = col >= 0 ? col : next_col;
        next_col = cell_col + 1;
        if (++cells > kMaxSheetCells) throw std::runtime_error(too_many_cells());
        out.last_row = std::max(out.last_row, current_row);
        out.last_col = std::max(out.last_col, cell_col + 1);
        value.clear();
        has_value = false;
      } else if (tag == "f") {
        in_formula = !xmlTextReaderIsEmptyElement(r.get());
      } else if ((tag == "v" || tag == "t") && !xmlTextReaderIsEmptyElement(r.get())) {
        in_value = true;
        has_value = true;
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      const std::string tag = reader_name(r.get());
      if (tag == "v" || tag == "t") {
        in_value = false;
      } else if (tag == "f") {
        in_formula = false;
      } else if (tag == "c" && has_value && values) {
        CellValue v = typed_value(cell_type, value, style, strings, facts);
        if (v.kind != CellValue::Kind::empty) {
          auto& rows = out.rows;
          if (static_cast<int>(rows.size()) < current_row) rows.resize(current_row);
          auto& row = rows[current_row - 1];
          if (static_cast<int>(row.size()) <= cell_col) row.resize(cell_col + 1);
          row[cell_col] = std::move(v);
        }
      }
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                type == XML_READER_TYPE_CDATA) && in_value && !in_formula) {
      const xmlChar* v = xmlTextReaderConstValue(r.get());
      if (v) value += reinterpret_cast<const char*>(v);
    }
  }
  if (ret < 0) throw std::runtime_error("part " + name + " is not valid XML");
}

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
  if (n != 3 && n != 6) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  y -= mo <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
  return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s);
}

struct XlsHandle {
  const void* h = nullptr;
  explicit XlsHandle(const std::filesystem::path& file) {
    if (freexl_open(file.c_str(), &h) != FREEXL_OK) {
      if (h) freexl_close(h);
      throw std::runtime_error("not a valid Excel 97-2003 workbook");
    }
  }
  ~XlsHandle() { freexl_close(h); }
  XlsHandle(const XlsHandle&) = delete;
  XlsHandle& operator=(const XlsHandle&) = delete;
  std::vector<std::string> names() const {
    unsigned int count = 0;
    if (freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK)
      throw std::runtime_error("cannot read the workbook's sheets");
    std::vector<std::string> out;
    for (unsigned short i = 0; i < count; ++i) {
      const char* raw = nullptr;
      out.emplace_back(freexl_get_worksheet_name(h, i, &raw) == FREEXL_OK && raw ? raw : "");
    }
    return out;
  }
};

bool is_xls(const std::filesystem::path& file) { return halvo::text::ascii_lower(file.extension().string()) == ".xls"; }

std::size_t pick_sheet(const std::vector<std::string>& names, const std::optional<std::string>& wanted) {
  if (!wanted) {
    if (names.empty()) throw std::runtime_error("the workbook has no sheets");
    return 0;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *wanted) return i;
  throw std::runtime_error("Worksheet named '" + *wanted + "' not found");
}

TypedSheet read_xls(const std::filesystem::path& file, const std::optional<std::string>& wanted, bool values) {
  XlsHandle book(file);
  const auto names = book.names();
  const std::size_t index = pick_sheet(names, wanted);
  TypedSheet sheet;
  sheet.name = names[index];
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (freexl_select_active_worksheet(book.h, static_cast<unsigned short>(index)) != FREEXL_OK ||
      freexl_worksheet_dimensions(book.h, &rows, &columns) != FREEXL_OK)
    throw std::runtime_error("cannot read sheet '" + sheet.name + "'");
  if (static_cast<std::size_t>(rows) * columns > kMaxSheetCells) throw std::runtime_error(too_many_cells());
  sheet.last_row = static_cast<int>(rows);
  sheet.last_col = columns;
  if (!values) return sheet;
  sheet.rows.assign(rows, std::vector<CellValue>(columns));
  for (unsigned int row = 0; row < rows; ++row) {
    for (unsigned short col = 0; col < columns; ++col) {
      FreeXL_CellValue v;
      if (freexl_get_cell_value(book.h, row, col, &v) != FREEXL_OK) continue;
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
        case FREEXL_CELL_TIME:
          if (v.value.text_value) {
            c.kind = CellValue::Kind::text;
            c.text = v.value.text_value;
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
            }
          }
          break;
        default:
          break;
      }
    }
  }
  // Trailing rows and columns without values go, as in the package reader.
  while (!sheet.rows.empty() &&
         std::all_of(sheet.rows.back().begin(), sheet.rows.back().end(),
                     [](const CellValue& c) { return c.kind == CellValue::Kind::empty; }))
    sheet.rows.pop_back();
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

std::vector<std::string> sheet_names(const std::filesystem::path& file) {
  if (is_xls(file)) return XlsHandle(file).names();
  Archive zip(file);
  std::vector<std::string> out;
  for (auto& [name, part] : workbook_sheets(zip)) out.push_back(name);
  return out;
}

TypedSheet read_sheet(const std::filesystem::path& file, const std::optional<std::string>& wanted, bool values) {
  if (is_xls(file)) return read_xls(file, wanted, values);
  Archive zip(file);
  const auto sheets = workbook_sheets(zip);
  std::vector<std::string> names;
  for (const auto& s : sheets) names.push_back(s.first);
  const std::size_t index = pick_sheet(names, wanted);
  const BookFacts facts = book_facts(zip);
  const SharedStrings strings = values && zip.has("xl/sharedStrings.xml")
                                    ? shared_strings(zip.read("xl/sharedStrings.xml"))
                                    : SharedStrings{};
  TypedSheet sheet;
  sheet.name = names[index];
  const std::string& part = sheets[index].second;
  if (!part.empty() && zip.has(part)) typed_grid(zip.read(part), part, strings, facts, values, sheet);
  square_rows(sheet);
  return sheet;
}

}  // namespace vexo::tools::office
