// Images for the index through libvips: the small JPEG a caption request carries, and
// thumbnails of images and of a PDF's first page. Every function blocks (decoding): run it on
// the blocking pool. Errors are std::runtime_error. Thread: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vexo::search {

// Images above this many pixels are refused from their header, before decoding.
inline constexpr std::int64_t kMaxImagePixels = 100'000'000;
// A PDF page is rendered at most this many pixels on its longer side before it is shrunk.
inline constexpr int kMaxPdfRenderSide = 2048;

// Thrown for an image above kMaxImagePixels.
class ImageTooLarge : public std::runtime_error {
 public:
  ImageTooLarge() : std::runtime_error("image too large") {}
};
// Thrown for a PDF without pages.
class EmptyPdf : public std::runtime_error {
 public:
  EmptyPdf() : std::runtime_error("Empty PDF") {}
};

struct Jpeg {
  std::string bytes;
  int width = 0;
  int height = 0;
};

// Decoded, in 8-bit RGB without alpha, the longer side brought down to `max_side` (each side
// scaled by max_side / longer side and truncated) with a Lanczos filter, as JPEG quality 60.
Jpeg vision_jpeg(const std::filesystem::path& file, int max_side);
// Shrunk to fit within size × size keeping its aspect (never enlarged), RGB unless RGB or grey,
// JPEG quality 75.
Jpeg image_thumbnail(const std::filesystem::path& file, int size);
// Page 1 rendered at max(size / the page's longer side in points, 0.5), within
// kMaxPdfRenderSide, then as image_thumbnail. Throws EmptyPdf for a PDF without pages.
Jpeg pdf_thumbnail(const std::filesystem::path& file, int size);

std::string base64(const std::string& bytes);

}  // namespace vexo::search
