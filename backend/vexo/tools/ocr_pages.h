// Text recognition of PDF pages: each page rendered at 200 dots per inch (less for a page that
// would pass the reader's pixel bound) and read by the tesseract engine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexo::tools {

class JobStop;

inline constexpr int kOcrDefaultPages = 50;

// `pages` are 1-based; without them the first 50 pages are read, with a note when the document
// has more. Each page gives "--- Page {n} ---", a line feed and its trimmed text; pages are
// joined by an empty line. Without the engine (or its language data) the answer begins
// "Error:". `stop` ends the work between pages and inside the page being rendered.
std::string ocr_pages(const std::filesystem::path& pdf, const std::optional<std::vector<int>>& pages,
                      const std::string& language, const JobStop& stop);

// Where the engine's language data is looked for; empty: the engine's own default. Tests
// point it at an empty folder to stand for a machine without the engine.
// Thread: set by tests while no recognition runs.
std::string& ocr_data_dir();

}  // namespace vexo::tools
