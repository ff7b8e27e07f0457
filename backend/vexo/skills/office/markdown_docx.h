// Markdown to Word, line by line: headings (levels 1 to 4), bullet and numbered items, quotes,
// rules, pipe tables, fenced code, "[TOC]" and inline bold, italic and code, styled by one of
// the style presets; page size, orientation, margins, header and footer.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <vector>

#include <libxml/tree.h>

namespace vexo::office {

namespace docx {
class Document;
}

struct DocxPreset {
  std::string font;
  double body_size;
  double heading_sizes[4];
  std::string heading_color;
  std::string body_color;
  double margins[4];  // inches: top, bottom, left, right
  double line_spacing;
  double space_after;
  double heading_before[4];
  double heading_after[4];
};

// The preset of a style word (`default` for an unknown one).
const DocxPreset& docx_preset(const std::string& style);

// A margin text in inches: "mm", "in" and "cm" suffixes, a bare number is millimetres;
// `fallback` for a text that is no number at all. A unit after something that is not a number
// ("abcmm") throws std::invalid_argument.
double parse_margin(const std::string& text, double fallback);

struct PageArgs {
  std::string page_size = "a4";
  std::string orientation = "portrait";
  std::optional<std::map<std::string, std::string>> margins;  // top, bottom, left, right
  std::optional<std::string> header;
  std::optional<std::string> footer;
};

// Writes the document to `output` (a new file). `template_docx`, when given, is an existing
// DOCX whose content the generated content follows.
void markdown_to_docx(const std::string& markdown, const std::string& style,
                      const std::filesystem::path& output,
                      const std::optional<std::filesystem::path>& template_docx, const PageArgs& page);

// Blocks that the edits add the same way.
// A table in style "Table Grid" at the end of the body, `cols` wide; the first row bold when
// `bold_header` (in the preset's font and body size when one is given).
void add_grid_table(docx::Document& doc, const std::vector<std::vector<std::string>>& rows, std::size_t cols,
                    bool bold_header, const DocxPreset* preset);
// The table-of-contents field (levels 1 to 3, no result text) in paragraph `p`.
void add_toc_field(docx::Document& doc, xmlNode* p);
// An empty paragraph with a thin grey bottom border.
void add_rule_paragraph(docx::Document& doc);

}  // namespace vexo::office
