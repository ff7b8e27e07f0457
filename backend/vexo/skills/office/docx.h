// A Word document opened from its package: the body's paragraphs and tables, runs (those
// inside hyperlinks included), styles found by the name Word shows, numbering, pictures,
// hyperlinks, headers and footers. Property elements are inserted in the order the standard
// gives, so Word opens what we write. Errors are std::runtime_error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "vexo/skills/office/package.h"

namespace vexo::office::docx {

inline constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Twentieths of a point in an inch.
inline constexpr int kTwipsPerInch = 1440;

class Document {
 public:
  // Our blank document.
  static Document blank();
  static Document open(const std::filesystem::path& file);

  Package& package() { return package_; }
  const std::string& main_part() const { return main_; }
  xmlDoc* xml() { return package_.xml(main_); }
  xmlNode* body();
  // The body's closing section properties (made when missing).
  xmlNode* section();

  // Direct children of the body, in order.
  std::vector<xmlNode*> paragraphs();
  std::vector<xmlNode*> tables();
  // The body paragraphs, then table by table, row by row and cell by cell the cells' ones.
  std::vector<xmlNode*> all_paragraphs();

  // A new w: element, not yet placed.
  xmlNode* make(const char* local);
  // `block` put at the end of the body, before its section properties.
  xmlNode* append_block(xmlNode* block);
  // A new paragraph at the end of the body, in the style of that id when given.
  xmlNode* add_paragraph(const std::string& style_id = "");
  // A run holding `text` (tabs and line feeds as their elements) at the end of `parent`.
  xmlNode* add_run(xmlNode* parent, std::string_view text);

  // The id of the style shown as `name` (case as Word shows it: "Heading 1" also finds a
  // style stored as "heading 1"); nothing when there is none.
  std::optional<std::string> style_id(std::string_view name);
  // The name Word shows for the paragraph's style; "Normal" when it names none.
  std::string paragraph_style_name(xmlNode* p);

  // A new numbering instance of the numbered list whose numbering `style_id` uses, counting
  // from 1 again; its id.
  int restart_numbering(const std::string& style_id);

  // An external hyperlink relationship of the main part; its id.
  std::string add_hyperlink_relationship(const std::string& url);
  // A picture part and a run that shows it `cx` by `cy` EMU large.
  xmlNode* add_picture_run(xmlNode* parent, const std::string& bytes, const std::string& extension,
                           long long cx, long long cy, const std::string& name);

  // The first paragraph of the last section's own default header (or footer), made when the
  // section has none or shares the previous one's.
  xmlNode* header_paragraph(bool footer);

  void save(const std::filesystem::path& file);
  std::string to_bytes();

 private:
  explicit Document(Package p);
  Package package_;
  std::string main_;
  int next_picture_id_ = 1;
};

// Element helpers.
// A new w: element of the document that `context` belongs to (elements carry their document's
// name dictionary, so each part's elements are made from its own tree).
xmlNode* make_element(xmlNode* context, const char* local);
bool is(const xmlNode* n, const char* local);
std::vector<xmlNode*> children(xmlNode* parent, const char* local);
xmlNode* first_child(xmlNode* parent, const char* local);
// The property element (pPr, rPr, tblPr, tcPr, trPr, sectPr) of `el`, made first when asked.
xmlNode* properties(xmlNode* el, bool create);
// The child `local` of a property element, placed in the standard's order when made.
xmlNode* property(xmlNode* props, const char* local, bool create);
void remove_property(xmlNode* props, const char* local);
std::string attr(const xmlNode* n, const char* local);  // w: attribute
void set_attr(xmlNode* n, const char* local, const std::string& value);

// Runs of a paragraph, those inside hyperlinks (and other inline wrappers) included.
std::vector<xmlNode*> runs(xmlNode* p);
std::string run_text(xmlNode* r);
// Replaces the run's text, keeping its properties.
void set_run_text(xmlNode* r, std::string_view text);
// A paragraph's (or cell's) text: its runs' texts joined.
std::string text_of(xmlNode* p);

void set_bold(xmlNode* run, bool on);
void set_italic(xmlNode* run, bool on);
void set_underline(xmlNode* run, bool on);
// A six-digit hex colour; false (nothing set) for anything else.
bool set_color(xmlNode* run, std::string_view hex);
void set_size(xmlNode* run, double points);
void set_font(xmlNode* run, const std::string& name);
void set_paragraph_style(xmlNode* p, const std::string& style_id);
void set_alignment(xmlNode* p, const std::string& jc);
// Space in points (negative: leave as it is); line spacing as a multiple of single.
void set_spacing(xmlNode* p, double before_pt, double after_pt, double line_multiple = -1);
bool is_hex_color(std::string_view s);

}  // namespace vexo::office::docx
