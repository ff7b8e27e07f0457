// Ruled tables of PDF pages, found our own way (no Debian library finds tables in PDF files):
// ruling segments from the page's stroked lines and thin filled rectangles, joined within
// 3 pt; cells from their intersections; two or more cells that share corners make a table.
// A cell's text is the characters whose centres lie inside it; a position a merged cell
// covers is null, as is an empty cell. Document scripts never run (MuPDF's stay off).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexo::office {

struct PdfTable {
  int page = 0;         // 1-based
  int table_index = 0;  // 1-based on its page
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// The tables of the given pages (1-based, in the list's order and repeats; numbers outside
// the document dropped; nothing given: every page). `stop` is checked between pages.
std::vector<PdfTable> find_pdf_tables(const std::filesystem::path& pdf, const std::optional<std::vector<int>>& pages,
                                      const std::atomic<bool>& stop);

// The tables as CSV (a "# Page p, Table t" record, the rows, an empty record; CR LF).
std::string tables_csv(const std::vector<PdfTable>& tables);
// The tables as an XLSX workbook at `file`, one sheet "P{page}_T{index}" each, every cell text.
void tables_xlsx(const std::vector<PdfTable>& tables, const std::filesystem::path& file);
// The records as JSON indented by two spaces, non-ASCII as it is.
std::string tables_json(const std::vector<PdfTable>& tables);

}  // namespace vexo::office
