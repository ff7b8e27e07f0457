// The dark pages in which the canvas shows a document: a Word document converted, a deck's
// slides, a workbook's sheets (200 rows each), a PDF in a frame of its preview address, HTML as
// it is, and text in a pre block. Blocks (the readers): run it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vexo::tools {

inline constexpr int kPreviewSheetRows = 200;

struct DocumentPage {
  std::string html;
  std::optional<int> slides;  // for a deck
};

// The page for the file's kind; nothing for a kind it does not show. `preview_base` is the
// backend's own address ("http://127.0.0.1:18741"). Readers' errors are thrown.
std::optional<DocumentPage> document_page(const std::filesystem::path& file,
                                          const std::string& preview_base);

}  // namespace vexo::tools
