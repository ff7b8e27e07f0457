// A PDF file opened with MuPDF, one context per reader (so one per job and per thread): page
// count, page text and pages rendered for text recognition. Errors are std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexo::tools::pdf {

struct GrayImage {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per line
  std::vector<std::uint8_t> pixels;
};

class Document {
 public:
  explicit Document(const std::filesystem::path& path);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  int page_count() const;
  // The text of page `index` (0-based), lines as the page lays them out.
  std::string page_text(int index);
  // Page `index` rendered in gray at `zoom` (1 = 72 dots per inch).
  GrayImage render_gray(int index, float zoom);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::tools::pdf
