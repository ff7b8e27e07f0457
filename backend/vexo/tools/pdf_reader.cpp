/*
 * Opens documents through MuPDF under a memory budget and gives their metadata, text, page sizes
 * and rendered pixels. The constructor builds the context and counts the pages; the other methods
 * then work on that one context, so calls on a Document must not overlap. A stop request reaches
 * MuPDF in two ways: new allocations are refused, and the cookie tells a running page to abort.
 * Page indexes start at 0, while error messages count from 1.
 */
#include "vexo/tools/pdf_reader.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

extern "C" {
#include <mupdf/fitz.h>
}

#include "vexo/tools/blocking_job.h"

namespace vexo::tools::pdf {

namespace {

// What one context may hold. Each block carries its size in a header, so that a free knows
// what it returns; the header keeps the block aligned as malloc's are.
struct Budget {
  // Sum of the sizes asked for, headers not included. It never passes limit, because each growth
  // goes through refused() first.
  std::size_t used = 0;
  std::size_t peak = 0;
  std::size_t limit = 0;
  const JobStop* stop = nullptr;
};

// Large enough for a size_t and a multiple of the strictest alignment: with 16, a request for 100
// bytes takes 116 from malloc and hands out the address 16 bytes in.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Refused: more than the budget leaves, or anything once the job is stopped (MuPDF then ends
// what it does with an out-of-memory error, wherever it is).
bool refused(const Budget& b, std::size_t more) {
  // Subtracting from the limit, rather than adding to used, cannot overflow. With limit 100 and
  // used 70, 30 more bytes pass and 31 are refused.
  return more > b.limit - b.used || (b.stop && b.stop->requested());
}

std::size_t block_size(void* block) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<unsigned char*>(block) - kHeader, sizeof size);
  return size;
}

void* budget_malloc(void* user, std::size_t size) {
  auto& b = *static_cast<Budget*>(user);
  if (refused(b, size)) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  b.used += size;
  b.peak = std::max(b.peak, b.used);
  return raw + kHeader;
}

void budget_free(void* user, void* block) {
  if (!block) return;
  auto& b = *static_cast<Budget*>(user);
  // The size is read before the block goes. Frees do not ask about the stop, so MuPDF can still
  // clean up after one.
  b.used -= block_size(block);
  std::free(static_cast<unsigned char*>(block) - kHeader);
}

void* budget_realloc(void* user, void* block, std::size_t size) {
  if (!block) return budget_malloc(user, size);
  if (size == 0) {
    budget_free(user, block);
    return nullptr;
  }
  auto& b = *static_cast<Budget*>(user);
  const std::size_t old = block_size(block);
  // Only the growth is tested, and shrinking is not refused even after a stop. On refusal or a
  // failed realloc the old block stays valid and counted, as realloc's contract demands.
  if (size > old && refused(b, size - old)) return nullptr;
  auto* raw = static_cast<unsigned char*>(
      std::realloc(static_cast<unsigned char*>(block) - kHeader, size + kHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  b.used = b.used - old + size;
  b.peak = std::max(b.peak, b.used);
  return raw + kHeader;
}

}  // namespace

// MuPDF reports errors by long jumps: nothing with a destructor lives inside a fz_try block,
// and errors become exceptions only after it.
struct Document::Impl {
  // The allocator below keeps this member's address, so the Impl lives on the heap and is not
  // moved.
  Budget budget;
  fz_alloc_context alloc{&budget, budget_malloc, budget_realloc, budget_free};
  // Read by MuPDF while it runs a page; its abort field is linked to the job's stop.
  fz_cookie cookie{};
  // Declared after cookie and thus destroyed before it, so the link never outlasts the field it
  // points to.
  std::optional<JobStop::Link> abort_link;
  fz_context* ctx = nullptr;
  fz_document* doc = nullptr;
  int pages = 0;
};

Document::Document(const std::filesystem::path& path, const JobStop* stop,
                   std::size_t memory_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->budget.limit = memory_limit;
  impl_->budget.stop = stop;
  if (stop) impl_->abort_link.emplace(*stop, impl_->cookie.abort);
  // Half of the budget is the ceiling for MuPDF's cache of reusable resources; the rest is left
  // for working memory. No lock functions are given, so the context is for one thread at a time.
  impl_->ctx = fz_new_context(&impl_->alloc, nullptr, memory_limit / 2);
  if (!impl_->ctx) throw std::runtime_error("cannot create the PDF reader");
  fz_context* ctx = impl_->ctx;
  const std::string file = path.string();
  // Volatile, because a local changed between fz_try's setjmp and the long jump has an
  // indeterminate value otherwise.
  volatile bool failed = false;
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    impl_->doc = fz_open_document(ctx, file.c_str());
    impl_->pages = fz_count_pages(ctx, impl_->doc);
  }
  fz_catch(ctx) { failed = true; }
  if (failed) {
    // Copied before the context is dropped, since the text belongs to it. The destructor does not
    // run when a constructor throws, so the document and context are released here.
    const std::string message = fz_caught_message(ctx);
    if (impl_->doc) fz_drop_document(ctx, impl_->doc);
    fz_drop_context(ctx);
    impl_->ctx = nullptr;
    throw std::runtime_error(message);
  }
}

std::string Document::info(const char* key) {
  fz_context* ctx = impl_->ctx;
  const std::string name = std::string("info:") + key;
  char buf[1024];
  volatile int n = -1;
  fz_try(ctx) { n = fz_lookup_metadata(ctx, impl_->doc, name.c_str(), buf, sizeof buf); }
  fz_catch(ctx) { n = -1; }
  // The count includes the closing zero, and a missing key gives -1. A value longer than the
  // buffer comes back cut to 1023 bytes.
  if (n <= 0) return {};
  return std::string(buf);
}

Document::~Document() {
  if (!impl_ || !impl_->ctx) return;
  fz_drop_document(impl_->ctx, impl_->doc);
  fz_drop_context(impl_->ctx);
}

int Document::page_count() const { return impl_->pages; }

std::size_t Document::memory_peak() const { return impl_->budget.peak; }

std::string Document::page_text(int index) {
  fz_context* ctx = impl_->ctx;
  fz_page* volatile page = nullptr;
  fz_stext_page* volatile text_page = nullptr;
  fz_device* volatile dev = nullptr;
  fz_buffer* volatile buf = nullptr;
  const char* volatile text = nullptr;
  volatile bool failed = false;
  fz_try(ctx) {
    page = fz_load_page(ctx, impl_->doc, index);
    text_page = fz_new_stext_page(ctx, fz_bound_page(ctx, page));
    dev = fz_new_stext_device(ctx, text_page, nullptr);
    // Runs the page's own contents without annotations, whereas rendering draws those as well.
    fz_run_page_contents(ctx, page, dev, fz_identity, &impl_->cookie);
    fz_close_device(ctx, dev);
    buf = fz_new_buffer_from_stext_page(ctx, text_page);
    text = fz_string_from_buffer(ctx, buf);
  }
  fz_catch(ctx) { failed = true; }
  // The text points into the MuPDF buffer, so it is copied before the drops. These accept null,
  // which lets one cleanup serve a failure at any step.
  std::string out = failed || !text ? std::string() : std::string(text);
  std::string message = failed ? fz_caught_message(ctx) : "";
  fz_drop_buffer(ctx, buf);
  fz_drop_device(ctx, dev);
  fz_drop_stext_page(ctx, text_page);
  fz_drop_page(ctx, page);
  if (failed) throw std::runtime_error("cannot read page " + std::to_string(index + 1) + ": " + message);
  return out;
}

namespace {

// The zoom, lowered when the page at `zoom` would pass the pixel or side bounds.
float bounded_zoom(fz_rect bounds, float zoom) {
  // Inverted bounds count as zero size, which leaves the zoom as it was.
  const double w = std::max(0.0, static_cast<double>(bounds.x1 - bounds.x0)) * zoom;
  const double h = std::max(0.0, static_cast<double>(bounds.y1 - bounds.y0)) * zoom;
  double scale = 1.0;
  if (w * h > static_cast<double>(kMaxRenderPixels)) {
    // Area grows with the square of the scale: a page at four times the pixel limit gets 0.5. If
    // its longer side is then still twice the side limit, the next step makes that 0.25.
    scale = std::sqrt(static_cast<double>(kMaxRenderPixels) / (w * h));
  }
  const double side = std::max(w, h) * scale;
  if (side > kMaxRenderSide) scale *= kMaxRenderSide / side;
  if (scale >= 1.0) return zoom;
  // A little under, since rounding out to whole pixels adds up to one on each side.
  return static_cast<float>(zoom * scale * 0.999);
}

}  // namespace

namespace {

struct Rendered {
  int width = 0, height = 0, stride = 0;
  std::vector<std::uint8_t> pixels;
};

Rendered render_page(Document::Impl& impl, int index, float zoom, bool rgb) {
  fz_context* ctx = impl.ctx;
  fz_page* volatile page = nullptr;
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  volatile bool failed = false;
  fz_try(ctx) {
    page = fz_load_page(ctx, impl.doc, index);
    const fz_rect bounds = fz_bound_page(ctx, page);
    const float z = bounded_zoom(bounds, zoom);
    const fz_matrix ctm = fz_scale(z, z);
    // No separate alpha channel is asked for, so each pixel has one gray byte or three colour
    // bytes.
    pix = fz_new_pixmap_with_bbox(ctx, rgb ? fz_device_rgb(ctx) : fz_device_gray(ctx),
                                  fz_round_rect(fz_transform_rect(bounds, ctm)), nullptr, 0);
    // Starts from white paper, as a page paints only its marks.
    fz_clear_pixmap_with_value(ctx, pix, 0xFF);
    // The scale is given to the device, hence the identity matrix when the page is run.
    dev = fz_new_draw_device(ctx, ctm, pix);
    fz_run_page(ctx, page, dev, fz_identity, &impl.cookie);
    fz_close_device(ctx, dev);
  }
  fz_catch(ctx) { failed = true; }
  std::string message = failed ? fz_caught_message(ctx) : "";
  fz_drop_device(ctx, dev);
  fz_drop_page(ctx, page);
  if (failed) {
    fz_drop_pixmap(ctx, pix);
    throw std::runtime_error("cannot render page " + std::to_string(index + 1) + ": " + message);
  }
  Rendered img;
  img.width = fz_pixmap_width(ctx, pix);
  img.height = fz_pixmap_height(ctx, pix);
  img.stride = static_cast<int>(fz_pixmap_stride(ctx, pix));
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
  // Whole rows are copied, stride times height, so readers must step by stride and not by width.
  // The copy outlives the pixmap and is not counted in the budget.
  img.pixels.assign(samples, samples + static_cast<std::size_t>(img.stride) * img.height);
  fz_drop_pixmap(ctx, pix);
  return img;
}

}  // namespace

GrayImage Document::render_gray(int index, float zoom) {
  Rendered r = render_page(*impl_, index, zoom, false);
  return GrayImage{r.width, r.height, r.stride, std::move(r.pixels)};
}

RgbImage Document::render_rgb(int index, float zoom) {
  Rendered r = render_page(*impl_, index, zoom, true);
  return RgbImage{r.width, r.height, r.stride, std::move(r.pixels)};
}

std::pair<float, float> Document::page_size(int index) {
  fz_context* ctx = impl_->ctx;
  fz_page* volatile page = nullptr;
  fz_rect bounds{};
  volatile bool failed = false;
  fz_try(ctx) {
    page = fz_load_page(ctx, impl_->doc, index);
    bounds = fz_bound_page(ctx, page);
  }
  fz_catch(ctx) { failed = true; }
  std::string message = failed ? fz_caught_message(ctx) : "";
  fz_drop_page(ctx, page);
  if (failed) throw std::runtime_error("cannot read page " + std::to_string(index + 1) + ": " + message);
  // Unscaled size, in points of 1/72 inch: the same bounds that rendering multiplies by its zoom.
  return {bounds.x1 - bounds.x0, bounds.y1 - bounds.y0};
}

}  // namespace vexo::tools::pdf
