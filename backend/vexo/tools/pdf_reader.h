// A PDF file opened with MuPDF, one context per reader (so one per job and per thread): page
// count, page text and pages rendered for text recognition. The reader's memory is bounded
// (its context allocates through a counting allocator), and a job's stop ends its work also
// inside one page: the stop aborts the page being read and refuses further memory. Errors are
// std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexo::tools {
class JobStop;
}

namespace vexo::tools::pdf {

inline constexpr std::size_t kMemoryLimit = 512u << 20;
// Pages rendered for text recognition hold at most this many pixels, and this many on a side.
inline constexpr std::int64_t kMaxRenderPixels = 16'000'000;
inline constexpr int kMaxRenderSide = 16'384;

struct GrayImage {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per line
  std::vector<std::uint8_t> pixels;
};

struct RgbImage {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per line, three a pixel
  std::vector<std::uint8_t> pixels;
};

class Document {
 public:
  // `stop`, when given, must outlive the reader.
  explicit Document(const std::filesystem::path& path, const JobStop* stop = nullptr,
                    std::size_t memory_limit = kMemoryLimit);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  int page_count() const;
  // The most memory the reader's context has held at once.
  std::size_t memory_peak() const;
  // The text of page `index` (0-based), lines as the page lays them out; what was read when a
  // stop ended the page early.
  std::string page_text(int index);
  // Page `index` rendered in gray at `zoom` (1 = 72 dots per inch), or at the largest zoom
  // below it that keeps the image within kMaxRenderPixels and kMaxRenderSide.
  GrayImage render_gray(int index, float zoom);
  // The same in RGB without alpha, on white.
  RgbImage render_rgb(int index, float zoom);
  // The page's width and height in points (1/72 inch).
  std::pair<float, float> page_size(int index);
  // A document information entry ("Author", "Title"); empty when the file has none.
  std::string info(const char* key);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::tools::pdf
