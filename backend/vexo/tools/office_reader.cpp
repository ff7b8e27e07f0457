#include "vexo/tools/office_reader.h"
#include "text/text.h"
#include "vexo/tools/utf8_text.h"

#include <freexl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <zip.h>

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

// ---- The archive ----

class Archive {
 public:
  explicit Archive(const std::filesystem::path& file) {
    int err = 0;
    zip_ = zip_open(file.c_str(), ZIP_RDONLY, &err);
    if (!zip_) {
      zip_error_t e;
      zip_error_init_with_code(&e, err);
      std::string message = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw std::runtime_error("not a valid Office file (" + message + ")");
    }
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    if (n < 0 || static_cast<std::size_t>(n) > kMaxZipEntries) {
      zip_close(zip_);
      throw std::runtime_error("the archive holds too many entries (" + std::to_string(n) +
                               ", at most " + std::to_string(kMaxZipEntries) + ")");
    }
  }
  ~Archive() { zip_discard(zip_); }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool has(const std::string& name) const { return zip_name_locate(zip_, name.c_str(), 0) >= 0; }

  // The part's bytes; its size is checked as declared and as actually inflated.
  std::string read(const std::string& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip_, name.c_str(), 0, &st) != 0) throw std::runtime_error("missing part " + name);
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPartBytes) throw too_large(name);
    zip_file_t* f = zip_fopen(zip_, name.c_str(), 0);
    if (!f) throw std::runtime_error("cannot read part " + name + ": " + zip_strerror(zip_));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      const zip_int64_t got = zip_fread(f, buf, sizeof buf);
      if (got < 0) {
        std::string message = zip_file_strerror(f);
        zip_fclose(f);
        throw std::runtime_error("cannot read part " + name + ": " + message);
      }
      if (got == 0) break;
      if (out.size() + static_cast<std::size_t>(got) > kMaxPartBytes) {
        zip_fclose(f);
        throw too_large(name);
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    zip_fclose(f);
    return out;
  }

 private:
  static std::runtime_error too_large(const std::string& name) {
    return std::runtime_error("part " + name + " is larger than " +
                              std::to_string(kMaxPartBytes >> 20) + " MB uncompressed");
  }
  zip_t* zip_ = nullptr;
};

// ---- XML ----

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

XmlDoc parse_xml(const std::string& bytes, const std::string& name) {
  xmlDoc* d = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), name.c_str(), nullptr,
                            kXmlOptions);
  if (!d) throw std::runtime_error("part " + name + " is not valid XML");
  return XmlDoc(d);
}

bool is(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

std::string attr(const xmlNode* n, const char* local) {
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

}  // namespace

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
                                        nullptr, kXmlOptions);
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

Workbook xlsx_text(const std::filesystem::path& file, const std::optional<std::string>& wanted,
                   const std::atomic<bool>& stop, std::size_t max_chars) {
  Archive zip(file);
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

}  // namespace vexo::tools::office
