// The text of Word (.docx) and Excel (.xlsx, .xls) files. A .docx or .xlsx is a zip archive,
// read through the package layer (skills/office/package.h): its entry count and the size of
// every part read are bounded, so an archive made to expand without end answers an error
// instead of taking the memory. Errors are std::runtime_error.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vexo/skills/office/package_limits.h"

namespace vexo::tools::office {

using ::vexo::office::kMaxPartBytes;
using ::vexo::office::kMaxZipEntries;

inline constexpr int kMaxSheetRows = 500;

// Body paragraphs that are not blank, in order and unchanged; then, table by table and row by
// row, the trimmed texts of the non-blank cells joined by " | ". Pieces joined by an empty line.
std::string docx_text(const std::filesystem::path& file);

// Body paragraphs that are not blank, in order and unchanged, joined by an empty line; text in
// tables, headers and footers is not read.
std::string docx_body_text(const std::filesystem::path& file);
// The body as HTML markup: paragraphs, headings by their style (Title and Heading 1 to 6),
// bold and italic runs, list paragraphs as list items, tables; every text escaped, pictures
// and everything else left out.
std::string docx_html(const std::filesystem::path& file);

// ---- The slide reader ----

// A run's explicit properties; a colour is an explicit RGB one as "#" and six upper-case hex
// digits (theme and scheme colours are absent).
struct DeckRun {
  std::optional<std::string> font, color;
  std::optional<long> size;  // whole points
  std::optional<bool> bold, italic;
};
struct DeckParagraph {
  std::string text;  // runs, fields and breaks, untrimmed
  int level = 0;     // the paragraph's lvl
  std::vector<DeckRun> runs;  // the a:r runs with their properties, in order
};
struct DeckShape {
  int depth = 0;        // 0 for the slide's own shapes, one more per enclosing group
  bool table = false;   // a graphic frame holding a table (then `cells`), else a shape (p:sp)
  std::optional<int> placeholder;  // the placeholder index (0 when it names none)
  std::string placeholder_type;
  std::vector<DeckParagraph> paragraphs;                 // of its text body
  std::vector<std::vector<std::string>> cells;         // rows of cell texts (paragraphs joined by "\n")
};
struct DeckSlide {
  bool missing = false;  // the presentation names a slide part the package lacks
  std::vector<DeckShape> shapes;  // in document order, groups' members after their group
  std::optional<std::string> background;  // an explicit solid RGB background
  std::string notes;  // the notes page's body text, trimmed; empty when none or unreadable
};
struct Deck {
  std::vector<DeckSlide> slides;  // in presentation order
  double width = 0, height = 0;   // the slide size in EMU
  std::vector<std::string> layouts;  // the first master's layout names, in its order
};
// The one reader of .pptx decks, serving the presentation tools and the previews.
Deck read_deck(const std::filesystem::path& file);

// A slide's text: its title and then, in order, paragraphs and tables.
struct SlideBlock {
  std::string paragraph;                          // when `table` is empty
  std::vector<std::vector<std::string>> table;   // rows of cell texts
};
struct Slide {
  std::string title;  // the first text shape's trimmed text; empty when the slide has none
  std::vector<SlideBlock> blocks;
};
// The slides of a .pptx in presentation order, from the slide reader. Shapes are read in
// order, groups' members included: the first text shape with text gives the title, later text
// shapes one block per non-blank paragraph (trimmed), tables one block each; a missing slide
// part reads as an empty slide.
std::vector<Slide> pptx_slides(const std::filesystem::path& file);

// The sheets are read by one streamed pass over each sheet part, which every view below
// shares: more than 10,000,000 cell elements, a row number outside 1..1,048,576 or a cell
// outside a row is an error in all of them.

// One sheet's first rows (by row number), each row's cells at their columns (empty text for a
// cell without a value), rows without any value left out; the texts kept may come to 256 MB
// in all.
struct SheetRows {
  std::string name;
  std::vector<std::vector<std::string>> rows;
};
std::vector<SheetRows> xlsx_sheets(const std::filesystem::path& file, int max_sheets, int max_rows);

struct Workbook {
  // The text, built only up to the reader's `max_chars` code points (a little past it, to the
  // end of the cell that passed it): the rest is counted, not kept, so that cells repeating
  // one long shared string cannot take the memory.
  std::string text;
  // The code points of the whole text.
  std::size_t chars = 0;
  int sheet_count = 0;
};

// "=== Sheet: {name} ===" then, for each of the first 500 rows, the cells that hold a value
// joined by " | " (values as last computed); sheets joined by an empty line. With `sheet`, only
// that sheet (none when the workbook lacks it). `stop` is checked between sheets and rows.
Workbook xlsx_text(const std::filesystem::path& file, const std::optional<std::string>& sheet,
                   const std::atomic<bool>& stop, std::size_t max_chars);
Workbook xls_text(const std::filesystem::path& file, const std::optional<std::string>& sheet,
                  const std::atomic<bool>& stop, std::size_t max_chars);

// ---- The typed sheet reader ----

inline constexpr std::size_t kMaxSheetCells = 10'000'000;

// One cell as the workbook stores it: shared and inline strings, numbers (an integer when
// written without a fraction or exponent), booleans, errors, cached formula results; a number
// in a date format is a date, in seconds since 1970-01-01 UTC (the 1904 system honoured).
struct CellValue {
  enum class Kind { empty, integer, number, text, boolean, error, date };
  Kind kind = Kind::empty;
  double number = 0;  // integer, number, date; boolean 0 or 1
  std::string text;   // text, error
};

struct TypedSheet {
  std::string name;
  // From A1 to the last row and the last column that hold a value, row by row.
  std::vector<std::vector<CellValue>> rows;
  // The last row and column (1-based) holding a cell element, value or not; 0 when none.
  int last_row = 0;
  int last_col = 0;
};

// The sheet names of a .xlsx or .xls (by extension), in workbook order.
std::vector<std::string> sheet_names(const std::filesystem::path& file);
// The named sheet, or the first when none is named; "Worksheet named '{name}' not found" when
// the workbook lacks it, "… more than 10,000,000 cells" past that many. A .xls is read through
// FreeXL. With `values` false only the sizes are read. The grid of values is bounded as the
// cells are (rows times columns at most 10,000,000), and its texts at 256 MB in all.
TypedSheet read_sheet(const std::filesystem::path& file, const std::optional<std::string>& name,
                      bool values = true);

}  // namespace vexo::tools::office
