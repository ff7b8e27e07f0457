// The text of Word (.docx) and Excel (.xlsx, .xls) files. A .docx or .xlsx is a zip archive:
// its entry count and the size of every part read are bounded, so an archive made to expand
// without end answers an error instead of taking the memory. Errors are std::runtime_error.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vexo::tools::office {

inline constexpr std::size_t kMaxZipEntries = 10'000;
inline constexpr std::size_t kMaxPartBytes = 32u << 20;  // one XML part, uncompressed
inline constexpr int kMaxSheetRows = 500;

// Body paragraphs that are not blank, in order and unchanged; then, table by table and row by
// row, the trimmed texts of the non-blank cells joined by " | ". Pieces joined by an empty line.
std::string docx_text(const std::filesystem::path& file);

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

}  // namespace vexo::tools::office
