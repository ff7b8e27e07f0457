#include "vexo/search/images.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "vexo/tools/pdf_reader.h"
#include "vexo/utils/vips_library.h"

namespace vexo::search {

namespace {

// Opens libvips on the first picture (its cache off: the index decodes each image once).
void init_vips() { (void)utils::vips(); }

struct ImageRef {
  VipsImage* p = nullptr;
  ImageRef() = default;
  explicit ImageRef(VipsImage* i) : p(i) {}
  ImageRef(ImageRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ImageRef& operator=(ImageRef&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~ImageRef() {
    if (p) g_object_unref(p);
  }
};

[[noreturn]] void fail(const char* what) {
  std::string message = utils::vips().error_buffer();
  utils::vips().error_clear();
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  throw std::runtime_error(std::string(what) + (message.empty() ? "" : ": " + message));
}

ImageRef open_checked(const std::filesystem::path& file) {
  init_vips();
  ImageRef img(utils::vips().image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!img.p) fail("cannot decode image");
  const std::int64_t pixels =
      static_cast<std::int64_t>(utils::vips().image_get_width(img.p)) * utils::vips().image_get_height(img.p);
  if (pixels > kMaxImagePixels) throw ImageTooLarge();
  return img;
}

// 8-bit sRGB with three bands (alpha dropped); with `keep_grey`, a grey image stays grey.
ImageRef to_rgb(ImageRef img, bool keep_grey) {
  VipsImage* out = nullptr;
  const VipsInterpretation kind = utils::vips().image_guess_interpretation(img.p);
  const bool grey = kind == VIPS_INTERPRETATION_B_W || kind == VIPS_INTERPRETATION_GREY16;
  if (!(keep_grey && grey)) {
    if (utils::vips().colourspace(img.p, &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) fail("cannot convert");
    img = ImageRef(out);
  }
  if (utils::vips().image_get_format(img.p) != VIPS_FORMAT_UCHAR) {
    if (utils::vips().cast_uchar(img.p, &out, nullptr) != 0) fail("cannot convert");
    img = ImageRef(out);
  }
  const int bands = utils::vips().image_get_bands(img.p);
  const int keep = (keep_grey && grey) ? 1 : 3;
  if (bands > keep) {
    if (utils::vips().extract_band(img.p, &out, 0, "n", keep, nullptr) != 0) fail("cannot convert");
    img = ImageRef(out);
  }
  return img;
}

Jpeg encode(const ImageRef& img, int quality) {
  void* buf = nullptr;
  size_t len = 0;
  if (utils::vips().jpegsave_buffer(img.p, &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0)
    fail("cannot encode JPEG");
  Jpeg out{std::string(static_cast<const char*>(buf), len), utils::vips().image_get_width(img.p),
           utils::vips().image_get_height(img.p)};
  g_free(buf);
  return out;
}

// Shrunk to fit within size × size, never enlarged, sides rounded as the shrink gives them.
ImageRef fit_within(ImageRef img, int size) {
  const int w = utils::vips().image_get_width(img.p), h = utils::vips().image_get_height(img.p);
  const double scale = std::min(1.0, static_cast<double>(size) / std::max(w, h));
  if (scale >= 1.0) return img;
  const int tw = std::max(1, static_cast<int>(std::lround(w * scale)));
  const int th = std::max(1, static_cast<int>(std::lround(h * scale)));
  VipsImage* out = nullptr;
  if (utils::vips().resize(img.p, &out, static_cast<double>(tw) / w, "vscale", static_cast<double>(th) / h,
                  "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
    fail("cannot resize");
  return ImageRef(out);
}

}  // namespace

Jpeg vision_jpeg(const std::filesystem::path& file, int max_side) {
  ImageRef img = to_rgb(open_checked(file), false);
  const int w = utils::vips().image_get_width(img.p), h = utils::vips().image_get_height(img.p);
  const int longer = std::max(w, h);
  if (max_side > 0 && longer > max_side) {
    const double scale = static_cast<double>(max_side) / longer;
    const int tw = std::max(1, static_cast<int>(w * scale));
    const int th = std::max(1, static_cast<int>(h * scale));
    VipsImage* out = nullptr;
    if (utils::vips().resize(img.p, &out, static_cast<double>(tw) / w, "vscale",
                    static_cast<double>(th) / h, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
      fail("cannot resize");
    img = ImageRef(out);
    // The resize rounds its sides: keep the truncated ones exactly.
    const int rw = utils::vips().image_get_width(img.p), rh = utils::vips().image_get_height(img.p);
    if (rw != tw || rh != th) {
      VipsImage* fixed = nullptr;
      if (utils::vips().embed(img.p, &fixed, 0, 0, tw, th, "extend", VIPS_EXTEND_COPY, nullptr) != 0)
        fail("cannot resize");
      img = ImageRef(fixed);
    }
  }
  return encode(img, 60);
}

Jpeg image_thumbnail(const std::filesystem::path& file, int size) {
  ImageRef img = open_checked(file);
  return encode(to_rgb(fit_within(std::move(img), size), true), 75);
}

Jpeg pdf_thumbnail(const std::filesystem::path& file, int size) {
  init_vips();
  tools::pdf::Document doc(file);
  if (doc.page_count() <= 0) throw EmptyPdf();
  const auto [pw, ph] = doc.page_size(0);
  const float longer = std::max({pw, ph, 1.0f});
  float zoom = std::max(static_cast<float>(size) / longer, 0.5f);
  zoom = std::min(zoom, kMaxPdfRenderSide / longer);
  const auto page = doc.render_rgb(0, zoom);
  ImageRef img(utils::vips().image_new_from_memory_copy(page.pixels.data(), page.pixels.size(),
                                               page.stride / 3, page.height, 3,
                                               VIPS_FORMAT_UCHAR));
  if (!img.p) fail("cannot read the rendered page");
  if (page.stride / 3 != page.width) {
    VipsImage* out = nullptr;
    if (utils::vips().extract_area(img.p, &out, 0, 0, page.width, page.height, nullptr) != 0)
      fail("cannot read the rendered page");
    img = ImageRef(out);
  }
  return encode(fit_within(std::move(img), size), 75);
}

std::string base64(const std::string& bytes) {
  gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(s);
  g_free(s);
  return out;
}

}  // namespace vexo::search
