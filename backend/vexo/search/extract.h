// The text of a file for the index, by its kind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vexo::search {

// At most kMaxContentChars code points of the file's text: plain text decoded as UTF-8 (bad
// bytes replaced), a PDF's non-blank pages, a Word document's body paragraphs, the first 5
// sheets of 200 rows of an Excel workbook, and empty text for the other allowed kinds (found
// by their name). Nothing when the file cannot be read or its reader fails (every .xls). Blocks.
std::optional<std::string> extract_text(const std::filesystem::path& file);

}  // namespace vexo::search
