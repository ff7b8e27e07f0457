/*
 * Reads and edits Word documents as libxml2 trees inside a package of parts. The free helpers work
 * on a single element, and Document adds what needs the whole package: styles, numbering,
 * pictures, headers and saving. Formatting setters go through properties() and property(), which
 * create missing elements at the place the schema wants them. The node pointers handed out point
 * into the package's own trees, so callers must not free attached nodes or use them after the
 * document is gone. Edits through such pointers go unnoticed by the package, so parts are marked
 * with touch() before they are written out.
 */
#include "vexo/skills/office/docx.h"

#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "vexo/skills/office/docx_base.h"
#include "vexo/utils/html_escape.h"

namespace vexo::office::docx {

namespace {

// libxml2 keeps text as UTF-8 in unsigned char; these two casts change the pointer type and
// convert nothing.
const xmlChar* xs(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* cs(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// The standard's order of the children of each property element.
const std::map<std::string, std::vector<std::string>, std::less<>>& property_orders() {
  // Built once, on first use. An element without an entry here, such as trPr, gets new children
  // appended at its end by property().
  static const std::map<std::string, std::vector<std::string>, std::less<>> orders = {
      {"pPr", {"pStyle", "keepNext", "keepLines", "pageBreakBefore", "framePr", "widowControl", "numPr",
               "suppressLineNumbers", "pBdr", "shd", "tabs", "suppressAutoHyphens", "kinsoku", "wordWrap",
               "overflowPunct", "topLinePunct", "autoSpaceDE", "autoSpaceDN", "bidi", "adjustRightInd",
               "snapToGrid", "spacing", "ind", "contextualSpacing", "mirrorIndents", "suppressOverlap", "jc",
               "textDirection", "textAlignment", "textboxTightWrap", "outlineLvl", "divId", "cnfStyle", "rPr",
               "sectPr", "pPrChange"}},
      {"rPr", {"rStyle", "rFonts", "b", "bCs", "i", "iCs", "caps", "smallCaps", "strike", "dstrike", "outline",
               "shadow", "emboss", "imprint", "noProof", "snapToGrid", "vanish", "webHidden", "color", "spacing",
               "w", "kern", "position", "sz", "szCs", "highlight", "u", "effect", "bdr", "shd", "fitText",
               "vertAlign", "rtl", "cs", "em", "lang", "eastAsianLayout", "specVanish", "oMath"}},
      {"sectPr", {"headerReference", "footerReference", "footnotePr", "endnotePr", "type", "pgSz", "pgMar",
                  "paperSrc", "pgBorders", "lnNumType", "pgNumType", "cols", "formProt", "vAlign", "noEndnote",
                  "titlePg", "textDirection", "bidi", "rtlGutter", "docGrid", "printerSettings", "sectPrChange"}},
      {"tblPr", {"tblStyle", "tblpPr", "tblOverlap", "bidiVisual", "tblStyleRowBandSize", "tblStyleColBandSize",
                 "tblW", "jc", "tblCellSpacing", "tblInd", "tblBorders", "shd", "tblLayout", "tblCellMar",
                 "tblLook"}},
      {"tcPr", {"cnfStyle", "tcW", "gridSpan", "hMerge", "vMerge", "tcBorders", "shd", "noWrap", "tcMar",
                "textDirection", "tcFitText", "vAlign", "hideMark"}},
  };
  return orders;
}

// Returns the namespace object already in scope instead of making one, so new nodes take the
// prefix the file uses. A node outside WordprocessingML, such as one from a drawing, is resolved
// through its ancestors.
xmlNs* w_ns(xmlNode* n) {
  if (n->ns && n->ns->href && std::strcmp(cs(n->ns->href), kW) == 0) return n->ns;
  xmlNs* ns = xmlSearchNsByHref(n->doc, n, xs(kW));
  if (!ns) throw std::runtime_error("not a WordprocessingML element");
  return ns;
}

// Display names of the built-in styles that Word stores in lower case.
std::string display_name(const std::string& stored) {
  // Names outside this set pass unchanged, so a custom style called "my style" keeps its lower
  // case, while "heading 1" becomes "Heading 1" and "table grid" becomes "Table Grid".
  static const std::set<std::string, std::less<>> builtins = {
      "heading 1", "heading 2", "heading 3", "heading 4", "heading 5", "heading 6", "heading 7",
      "heading 8", "heading 9", "header", "footer", "caption", "footnote text", "endnote text",
      "annotation text", "body text", "list bullet", "list number", "title", "subtitle", "quote",
      "normal", "hyperlink", "table grid", "list paragraph"};
  if (!builtins.contains(stored)) return stored;
  std::string out = stored;
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == ' ';
  }
  return out;
}

// Expects the extension in lower case and without a dot. The result becomes the package's content
// type for that extension in add_picture_run().
std::string mime_of(const std::string& ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

}  // namespace

// ---- element helpers ----

xmlNode* make_element(xmlNode* context, const char* local) {
  // The node belongs to the context's document but is not attached yet: the caller has to insert
  // it or free it.
  return xmlNewDocNode(context->doc, w_ns(context), xs(local), nullptr);
}

// Compares the namespace address and not the prefix, so files that bind another prefix match as
// well. Null and text nodes give false, which lets callers pass siblings unchecked.
bool is(const xmlNode* n, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && std::strcmp(cs(n->name), local) == 0 && n->ns && n->ns->href &&
         std::strcmp(cs(n->ns->href), kW) == 0;
}

// Returns a list made beforehand, so callers can unlink and free the nodes while going through it,
// as remove_property() does. Deeper descendants are not included.
std::vector<xmlNode*> children(xmlNode* parent, const char* local) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = parent ? parent->children : nullptr; c; c = c->next) {
    if (is(c, local)) out.push_back(c);
  }
  return out;
}

// A null parent gives null, so lookups can be nested without checks between them, as
// restart_numbering() does for numPr and numId.
xmlNode* first_child(xmlNode* parent, const char* local) {
  for (xmlNode* c = parent ? parent->children : nullptr; c; c = c->next) {
    if (is(c, local)) return c;
  }
  return nullptr;
}

// A missing attribute and an empty one both give an empty string, so callers cannot tell them
// apart. libxml2 returns an allocated copy, which has to be freed here.
std::string attr(const xmlNode* n, const char* local) {
  if (!n) return {};
  xmlChar* v = xmlGetNsProp(n, xs(local), xs(kW));
  std::string out = v ? cs(v) : "";
  xmlFree(v);
  return out;
}

void set_attr(xmlNode* n, const char* local, const std::string& value) {
  xmlSetNsProp(n, w_ns(n), xs(local), xs(value.c_str()));
}

// Maps the element to the name of its property child and throws for other elements. With create
// false, null means that the element has no properties yet.
xmlNode* properties(xmlNode* el, bool create) {
  const char* name = nullptr;
  if (is(el, "p")) name = "pPr";
  else if (is(el, "r")) name = "rPr";
  else if (is(el, "tbl")) name = "tblPr";
  else if (is(el, "tc")) name = "tcPr";
  else if (is(el, "tr")) name = "trPr";
  else throw std::runtime_error("element without properties");
  if (xmlNode* p = first_child(el, name)) return p;
  if (!create) return nullptr;
  xmlNode* p = xmlNewDocNode(el->doc, w_ns(el), xs(name), nullptr);
  // The schema wants the properties ahead of the content, so a new element goes in front of
  // existing children instead of at the end.
  if (el->children) xmlAddPrevSibling(el->children, p);
  else xmlAddChild(el, p);
  return p;
}

// Returns the child if it exists, else inserts it at its place in the schema's order, since Word
// may reject a file with properties out of order. Adding b to an rPr that holds rStyle and sz
// compares rank 2 with 0 and 23, and so inserts it before sz.
xmlNode* property(xmlNode* props, const char* local, bool create) {
  if (xmlNode* existing = first_child(props, local)) return existing;
  if (!create) return nullptr;
  xmlNode* n = xmlNewDocNode(props->doc, w_ns(props), xs(local), nullptr);
  const auto& orders = property_orders();
  auto it = orders.find(cs(props->name));
  if (it != orders.end()) {
    const auto& order = it->second;
    // A name missing from the list ranks behind all listed ones. Such a new property is therefore
    // appended, and a listed one goes in front of unknown elements.
    const auto rank = [&](const char* name) -> long {
      auto f = std::find(order.begin(), order.end(), name);
      return f == order.end() ? static_cast<long>(order.size()) : f - order.begin();
    };
    const long mine = rank(local);
    for (xmlNode* c = props->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE && rank(cs(c->name)) > mine) {
        xmlAddPrevSibling(c, n);
        return n;
      }
    }
  }
  xmlAddChild(props, n);
  return n;
}

// Removes repeated elements too, not just the first. Each must be unlinked before it is freed, or
// its siblings would keep pointers to released memory.
void remove_property(xmlNode* props, const char* local) {
  if (!props) return;
  for (xmlNode* c : children(props, local)) {
    xmlUnlinkNode(c);
    xmlFreeNode(c);
  }
}

// Collects the runs in document order and descends into wrappers, so a run in a hyperlink within
// an insertion is found. Deleted text (del) is not among the wrappers and stays out.
std::vector<xmlNode*> runs(xmlNode* p) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = p ? p->children : nullptr; c; c = c->next) {
    if (is(c, "r")) {
      out.push_back(c);
    } else if (is(c, "hyperlink") || is(c, "ins") || is(c, "smartTag") || is(c, "fldSimple") ||
               is(c, "sdt") || is(c, "sdtContent") || is(c, "customXml")) {
      auto inner = runs(c);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

// A break of any kind becomes a newline, a page break included. Other content, such as a drawing,
// adds nothing to the text.
std::string run_text(xmlNode* r) {
  std::string out;
  for (xmlNode* c = r->children; c; c = c->next) {
    if (is(c, "t")) {
      xmlChar* v = xmlNodeGetContent(c);
      if (v) out += cs(v);
      xmlFree(v);
    } else if (is(c, "tab")) {
      out += '\t';
    } else if (is(c, "br") || is(c, "cr")) {
      out += '\n';
    }
  }
  return out;
}

namespace {

// The reverse of run_text(): "a\tb" becomes a text element, a tab element and another text
// element. The text is cut at single bytes, which is right for UTF-8 because tab and newline never
// occur inside a longer character.
void append_text_pieces(xmlNode* r, std::string_view text) {
  xmlNs* ns = w_ns(r);
  std::string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    xmlNode* t = xmlNewDocNode(r->doc, ns, xs("t"), nullptr);
    // The content is added as plain text, so characters such as & and < are escaped when the tree
    // is written. Given to xmlNewDocNode instead, it would be read as markup with entities.
    xmlNodeAddContentLen(t, xs(piece.c_str()), static_cast<int>(piece.size()));
    // Without xml:space="preserve" Word drops spaces at the start and end of a text element, and
    // words of neighbouring runs would join.
    xmlNodeSetSpacePreserve(t, 1);
    xmlAddChild(r, t);
    piece.clear();
  };
  for (char c : text) {
    if (c == '\t' || c == '\n') {
      flush();
      xmlAddChild(r, xmlNewDocNode(r->doc, ns, xs(c == '\t' ? "tab" : "br"), nullptr));
    } else {
      piece += c;
    }
  }
  flush();
}

}  // namespace

void set_run_text(xmlNode* r, std::string_view text) {
  // The run's properties and drawings stay, so the new text keeps the old formatting and comes
  // after any drawing. The next sibling is read first because the current node may be freed.
  for (xmlNode* c = r->children; c;) {
    xmlNode* next = c->next;
    if (is(c, "t") || is(c, "tab") || is(c, "br") || is(c, "cr")) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    }
    c = next;
  }
  append_text_pieces(r, text);
}

// Gives a paragraph's own text, or for a container such as a cell that of its direct paragraphs,
// one per line. Paragraphs of a nested table are left out.
std::string text_of(xmlNode* n) {
  if (is(n, "p")) {
    std::string out;
    for (xmlNode* r : runs(n)) out += run_text(r);
    return out;
  }
  std::string out;
  bool first = true;
  for (xmlNode* p : children(n, "p")) {
    // A flag is used instead of testing for empty output, so leading empty paragraphs still count:
    // an empty one followed by "a" gives a newline and then "a".
    if (!first) out += '\n';
    first = false;
    out += text_of(p);
  }
  return out;
}

namespace {
// On is the bare element, whose missing val means true. Off is written as val 0 instead of
// removing the element, because without it the bold or italic of the style would show through.
void set_toggle(xmlNode* run, const char* local, bool on) {
  xmlNode* rpr = properties(run, true);
  xmlNode* el = property(rpr, local, true);
  if (on) xmlUnsetNsProp(el, w_ns(el), xs("val"));
  else set_attr(el, "val", "0");
}
}  // namespace

void set_bold(xmlNode* run, bool on) { set_toggle(run, "b", on); }
void set_italic(xmlNode* run, bool on) { set_toggle(run, "i", on); }

// Off is written out as "none" for the same reason: it overrides an underline that comes from the
// style.
void set_underline(xmlNode* run, bool on) {
  set_attr(property(properties(run, true), "u", true), "val", on ? "single" : "none");
}

// Takes exactly six hex digits, so a leading # or the word "auto" is refused. The cast matters
// because isxdigit is undefined for negative char values.
bool is_hex_color(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Returns false without touching the run when the value is not a colour; otherwise it is stored in
// upper case.
bool set_color(xmlNode* run, std::string_view hex) {
  if (!is_hex_color(hex)) return false;
  std::string up(hex);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set_attr(property(properties(run, true), "color", true), "val", up);
  return true;
}

void set_size(xmlNode* run, double points) {
  // Word stores sizes in half points: 10.5 points become 21, and 11.3 are rounded to 23, which is
  // 11.5 points.
  const std::string half = std::to_string(static_cast<long>(std::lround(points * 2)));
  xmlNode* rpr = properties(run, true);
  set_attr(property(rpr, "sz", true), "val", half);
  // szCs is the size for complex scripts such as Arabic; without it such text would keep its old
  // size.
  set_attr(property(rpr, "szCs", true), "val", half);
}

void set_font(xmlNode* run, const std::string& name) {
  xmlNode* f = property(properties(run, true), "rFonts", true);
  // Word picks a font by the kind of character, so the name is set for all four groups; otherwise
  // some characters would fall back to another font.
  for (const char* a : {"ascii", "hAnsi", "eastAsia", "cs"}) set_attr(f, a, name);
}

// Takes the id of a style, not the name shown in Word; Document::style_id() turns a name into an
// id.
void set_paragraph_style(xmlNode* p, const std::string& style_id) {
  set_attr(property(properties(p, true), "pStyle", true), "val", style_id);
}

void set_alignment(xmlNode* p, const std::string& jc) {
  set_attr(property(properties(p, true), "jc", true), "val", jc);
}

// A negative distance leaves that attribute as it is, while 0 is written and so overrides the
// style. A line multiple of 0 or less also changes nothing.
void set_spacing(xmlNode* p, double before_pt, double after_pt, double line_multiple) {
  xmlNode* s = property(properties(p, true), "spacing", true);
  // Distances are stored in twentieths of a point, so 6 points become 120.
  if (before_pt >= 0) set_attr(s, "before", std::to_string(std::lround(before_pt * 20)));
  if (after_pt >= 0) set_attr(s, "after", std::to_string(std::lround(after_pt * 20)));
  if (line_multiple > 0) {
    // With lineRule "auto" the line value counts in 240ths of a line, so a multiple of 1.5 becomes
    // 360.
    set_attr(s, "line", std::to_string(std::lround(line_multiple * 240)));
    set_attr(s, "lineRule", "auto");
  }
}

// ---- Document ----

Document::Document(Package p) : package_(std::move(p)) { main_ = package_.main_part(); }

Document Document::blank() { return Document(Package::from_parts(docx_base_parts())); }

Document Document::open(const std::filesystem::path& file) {
  Document d(Package::open(file));
  xmlNode* root = xmlDocGetRootElement(d.xml());
  // The root and the body are checked on opening because later methods, section() among them, use
  // the body without testing it for null.
  if (!is(root, "document") || !first_child(root, "body")) throw std::runtime_error("not a Word document");
  return d;
}

xmlNode* Document::body() { return first_child(xmlDocGetRootElement(xml()), "body"); }

// Finds the properties of the last section, which are the last element of the body, and creates
// them if absent. Earlier sections keep theirs inside a paragraph, so they are not found here.
// Text nodes after the last element are skipped.
xmlNode* Document::section() {
  xmlNode* b = body();
  for (xmlNode* c = b->last; c; c = c->prev) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (is(c, "sectPr")) return c;
    break;
  }
  xmlNode* s = make("sectPr");
  xmlAddChild(b, s);
  return s;
}

// Lists direct children of the body, so paragraphs inside tables or content controls are not among
// them.
std::vector<xmlNode*> Document::paragraphs() { return children(body(), "p"); }
std::vector<xmlNode*> Document::tables() { return children(body(), "tbl"); }

// Gives the body's paragraphs first and those of the table cells after them, so the result is not
// in reading order. Tables nested in a cell are not entered.
std::vector<xmlNode*> Document::all_paragraphs() {
  std::vector<xmlNode*> out = paragraphs();
  for (xmlNode* t : tables()) {
    for (xmlNode* tr : children(t, "tr")) {
      for (xmlNode* tc : children(tr, "tc")) {
        auto ps = children(tc, "p");
        out.insert(out.end(), ps.begin(), ps.end());
      }
    }
  }
  return out;
}

// Makes a detached node that borrows the root's namespace; append_block() or another insertion has
// to attach it.
xmlNode* Document::make(const char* local) {
  xmlNode* root = xmlDocGetRootElement(xml());
  return xmlNewDocNode(xml(), w_ns(root), xs(local), nullptr);
}

xmlNode* Document::append_block(xmlNode* block) {
  xmlNode* s = section();
  // The section properties must stay last in the body, so new blocks go in front of them. Blocks
  // appended one after another keep their order.
  xmlAddPrevSibling(s, block);
  return block;
}

xmlNode* Document::add_paragraph(const std::string& style_id) {
  xmlNode* p = append_block(make("p"));
  // With an empty id no pStyle is written, and the paragraph takes the document's default style.
  if (!style_id.empty()) set_paragraph_style(p, style_id);
  return p;
}

// The parent may be a paragraph or a wrapper such as a hyperlink; the run goes to its end. Tabs
// and newlines in the text become elements of their own.
xmlNode* Document::add_run(xmlNode* parent, std::string_view text) {
  xmlNode* r = xmlNewDocNode(parent->doc, w_ns(parent), xs("r"), nullptr);
  xmlAddChild(parent, r);
  append_text_pieces(r, text);
  return r;
}

namespace {
struct StyleInfo {
  std::string id, name, type;
  bool is_default = false;
};

// Reads the styles part again on each call, so changes to it are seen at once. A document without
// that part gives an empty list instead of an error.
std::vector<StyleInfo> read_styles(Package& pkg, const std::string& main) {
  std::vector<StyleInfo> out;
  auto r = pkg.relationship_of_type(main, rel::type("styles"));
  if (!r) return out;
  auto part = pkg.target_part(main, *r);
  if (!part || !pkg.has(*part)) return out;
  for (xmlNode* s : children(xmlDocGetRootElement(pkg.xml(*part)), "style")) {
    out.push_back(StyleInfo{attr(s, "styleId"), attr(first_child(s, "name"), "val"), attr(s, "type"),
                            attr(s, "default") == "1" || attr(s, "default") == "true"});
  }
  return out;
}
}  // namespace

std::optional<std::string> Document::style_id(std::string_view name) {
  const auto styles = read_styles(package_, main_);
  // The first pass accepts paragraph styles alone, so one of these wins over a character style of
  // the same name; the second takes any type. Both "Heading 1" and the stored "heading 1" match.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& s : styles) {
      if (pass == 0 && s.type != "paragraph") continue;
      if (display_name(s.name) == name || s.name == name) return s.id;
    }
  }
  return std::nullopt;
}

std::string Document::paragraph_style_name(xmlNode* p) {
  // Without pPr the paragraph itself is searched, which has no pStyle child, so the id comes out
  // empty.
  const std::string id = attr(property(properties(p, false) ? properties(p, false) : p, "pStyle", false), "val");
  const auto styles = read_styles(package_, main_);
  for (const auto& s : styles) {
    // An empty id stands for the default paragraph style. An id that no style has is returned as
    // it is, since there is no name to show for it.
    if (id.empty() ? (s.type == "paragraph" && s.is_default) : s.id == id) return display_name(s.name);
  }
  return id.empty() ? "Normal" : id;
}

// Adds a numbering instance that shares the list format of the style's own but starts at 1 again
// on the top level, and returns its id. Paragraphs are not changed: the caller has to put the id
// into them. 0 means that the style, its numbering or a needed part was not found.
int Document::restart_numbering(const std::string& style_id) {
  auto r = package_.relationship_of_type(main_, rel::type("numbering"));
  if (!r) return 0;
  auto part = package_.target_part(main_, *r);
  if (!part || !package_.has(*part)) return 0;
  // The numbering the style uses.
  std::string num_id;
  {
    auto sr = package_.relationship_of_type(main_, rel::type("styles"));
    auto sp = sr ? package_.target_part(main_, *sr) : std::nullopt;
    if (!sp || !package_.has(*sp)) return 0;
    for (xmlNode* s : children(xmlDocGetRootElement(package_.xml(*sp)), "style")) {
      if (attr(s, "styleId") != style_id) continue;
      xmlNode* ppr = first_child(s, "pPr");
      // Looks at the style's own numId; one inherited from a parent style is not followed and
      // leads to 0.
      num_id = attr(first_child(first_child(ppr, "numPr"), "numId"), "val");
    }
  }
  if (num_id.empty()) return 0;
  xmlNode* root = xmlDocGetRootElement(package_.xml(*part));
  std::string abstract;
  int max_id = 0;
  for (xmlNode* n : children(root, "num")) {
    const std::string id = attr(n, "numId");
    // The highest id is tracked over all instances so that the new one is free: with 1, 2 and 5
    // present it becomes 6. The loop must not stop at the style's own entry.
    max_id = std::max(max_id, std::atoi(id.c_str()));
    if (id == num_id) abstract = attr(first_child(n, "abstractNumId"), "val");
  }
  if (abstract.empty()) return 0;
  const int id = max_id + 1;
  xmlNode* num = parse_fragment(root, "<w:num w:numId=\"" + std::to_string(id) + "\"><w:abstractNumId w:val=\"" +
                                          abstract + "\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/>"
                                          "</w:lvlOverride></w:num>");
  xmlAddChild(root, num);
  package_.touch(*part);
  return id;
}

// Returns the relationship id alone; the caller has to create the hyperlink element and write the
// id into it.
std::string Document::add_hyperlink_relationship(const std::string& url) {
  return package_.add_relationship(main_, rel::type("hyperlink"), url, true);
}

// Stores the image as a part, links it to the main part and appends a run that shows it. The size
// is in English Metric Units, 914400 to the inch, so a picture two inches wide has a cx of
// 1828800.
xmlNode* Document::add_picture_run(xmlNode* parent, const std::string& bytes, const std::string& extension,
                                   long long cx, long long cy, const std::string& name) {
  const std::string part = package_.free_part_name("word/media/image", "." + extension);
  package_.set_bytes(part, bytes);
  package_.set_default_type(extension, mime_of(extension));
  // The target is written relative to the main part's folder, so "word/media/image1.png" becomes
  // "media/image1.png". This holds for a main part that lies in word/.
  const std::string rid = package_.add_relationship(main_, rel::type("image"), part.substr(std::strlen("word/")));
  // The counter gives each picture added through this object its own id, and the offset of 1000
  // makes a clash with low ids already in the file less likely.
  const std::string id = std::to_string(next_picture_id_++ + 1000);
  const std::string ext_s = std::to_string(cx), ext_y = std::to_string(cy);
  // The name goes into XML attributes below, where a quote or an ampersand would break the
  // fragment.
  const std::string nm = utils::html_escape(name);
  xmlNode* r = xmlNewDocNode(parent->doc, w_ns(parent), xs("r"), nullptr);
  xmlAddChild(parent, r);
  // The size appears twice and must agree: wp:extent reserves the room in the line, and a:ext
  // scales the picture itself.
  const std::string drawing =
      "<w:drawing xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"" + ext_s + "\" cy=\"" + ext_y +
      "\"/><wp:docPr id=\"" + id + "\" name=\"Picture " + id + "\" descr=\"" + nm +
      "\"/><wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
      "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
      "<pic:nvPicPr><pic:cNvPr id=\"" + id + "\" name=\"" + nm + "\"/><pic:cNvPicPr/></pic:nvPicPr>"
      "<pic:blipFill><a:blip r:embed=\"" + rid + "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
      "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" + ext_s + "\" cy=\"" + ext_y +
      "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData>"
      "</a:graphic></wp:inline></w:drawing>";
  xmlAddChild(r, parse_fragment(r, drawing));
  return r;
}

// Returns the first paragraph of the last section's default header or footer, and creates part,
// relationship and reference if there is none to use.
xmlNode* Document::header_paragraph(bool footer) {
  const char* ref_name = footer ? "footerReference" : "headerReference";
  xmlNode* sect = section();
  for (xmlNode* ref : children(sect, ref_name)) {
    const std::string type = attr(ref, "type");
    // References for first or even pages are passed over; one without a type counts as the
    // default.
    if (!type.empty() && type != "default") continue;
    xmlChar* rid_v = xmlGetNsProp(ref, xs("id"), xs(kR));
    const std::string rid = rid_v ? cs(rid_v) : "";
    xmlFree(rid_v);
    for (const auto& r : package_.relationships(main_)) {
      if (r.id != rid) continue;
      auto part = package_.target_part(main_, r);
      // A reference to a part the package does not have ends this search, and a new part is made
      // further down.
      if (!part || !package_.has(*part)) break;
      xmlNode* root = xmlDocGetRootElement(package_.xml(*part));
      // Marked before the paragraph is returned, because the caller edits it through the pointer
      // and the package would not notice.
      package_.touch(*part);
      if (xmlNode* p = first_child(root, "p")) return p;
      xmlNode* p = xmlNewDocNode(root->doc, w_ns(root), xs("p"), nullptr);
      xmlAddChild(root, p);
      return p;
    }
  }
  // A part of its own for this section.
  const std::string stem = footer ? "word/footer" : "word/header";
  const std::string part = package_.free_part_name(stem, ".xml");
  const char* tag = footer ? "ftr" : "hdr";
  const std::string style = footer ? "Footer" : "Header";
  // The style is set just when the document has it, so the new paragraph never points to an
  // undefined style.
  const std::string has_style = style_id(style) ? "<w:pPr><w:pStyle w:val=\"" + *style_id(style) + "\"/></w:pPr>" : "";
  package_.set_xml(part, parse_part("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:" + std::string(tag) +
                                        " xmlns:w=\"" + kW + "\" xmlns:r=\"" + kR + "\"><w:p>" + has_style + "</w:p></w:" +
                                        tag + ">",
                                    part));
  // The part needs a content type of its own, as the general one for xml files would not tell Word
  // that it is a header or footer.
  package_.set_override_type(part, std::string("application/vnd.openxmlformats-officedocument.wordprocessingml.") +
                                       (footer ? "footer" : "header") + "+xml");
  const std::string rid = package_.add_relationship(main_, rel::type(footer ? "footer" : "header"),
                                                    part.substr(std::strlen("word/")));
  // Replace a default reference that pointed elsewhere (a shared or missing part).
  for (xmlNode* ref : children(sect, ref_name)) {
    const std::string type = attr(ref, "type");
    if (type.empty() || type == "default") {
      xmlUnlinkNode(ref);
      xmlFreeNode(ref);
    }
  }
  xmlNode* ref = property(sect, ref_name, true);
  // property() finds an existing reference of another type first; always add a new one.
  if (attr(ref, "type") != "" ) {
    xmlNode* fresh = xmlNewDocNode(sect->doc, w_ns(sect), xs(ref_name), nullptr);
    xmlAddPrevSibling(ref, fresh);
    ref = fresh;
  }
  set_attr(ref, "type", "default");
  // The id attribute must carry the relationships namespace. If none is in scope at the section,
  // it is declared on the root, where later references find it too.
  xmlNs* r_ns = xmlSearchNsByHref(sect->doc, sect, xs(kR));
  if (!r_ns) r_ns = xmlNewNs(xmlDocGetRootElement(sect->doc), xs(kR), xs("r"));
  xmlSetNsProp(ref, r_ns, xs("id"), xs(rid.c_str()));
  return first_child(xmlDocGetRootElement(package_.xml(part)), "p");
}

void Document::save(const std::filesystem::path& file) {
  write_file_bytes(file, to_bytes());
}

// Marks the main, styles and numbering parts as changed each time, since their trees may have been
// edited through plain node pointers. Headers and footers found by header_paragraph() were marked
// there.
std::string Document::to_bytes() {
  package_.touch(main_);
  for (const std::string& type : {rel::type("styles"), rel::type("numbering")}) {
    // A document without styles or numbering simply skips that part.
    if (auto r = package_.relationship_of_type(main_, type)) {
      if (auto part = package_.target_part(main_, *r)) package_.touch(*part);
    }
  }
  return package_.to_bytes();
}

}  // namespace vexo::office::docx
