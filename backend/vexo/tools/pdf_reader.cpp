#include "vexo/tools/pdf_reader.h"

#include <stdexcept>

extern "C" {
#include <mupdf/fitz.h>
}

namespace vexo::tools::pdf {

// MuPDF reports errors by long jumps: nothing with a destructor lives inside a fz_try block,
// and errors become exceptions only after it.
struct Document::Impl {
  fz_context* ctx = nullptr;
  fz_document* doc = nullptr;
  int pages = 0;

  [[noreturn]] void fail(const char* doing) const {
    throw std::runtime_error(std::string(doing) + ": " + fz_caught_message(ctx));
  }
};

Document::Document(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!impl_->ctx) throw std::runtime_error("cannot create the PDF reader");
  fz_context* ctx = impl_->ctx;
  const std::string file = path.string();
  volatile bool failed = false;
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    impl_->doc = fz_open_document(ctx, file.c_str());
    impl_->pages = fz_count_pages(ctx, impl_->doc);
  }
  fz_catch(ctx) { failed = true; }
  if (failed) {
    const std::string message = fz_caught_message(ctx);
    if (impl_->doc) fz_drop_document(ctx, impl_->doc);
    fz_drop_context(ctx);
    impl_->ctx = nullptr;
    throw std::runtime_error(message);
  }
}

Document::~Document() {
  if (!impl_ || !impl_->ctx) return;
  fz_drop_document(impl_->ctx, impl_->doc);
  fz_drop_context(impl_->ctx);
}

int Document::page_count() const { return impl_->pages; }

std::string Document::page_text(int index) {
  fz_context* ctx = impl_->ctx;
  fz_stext_page* volatile page = nullptr;
  fz_buffer* volatile buf = nullptr;
  const char* volatile text = nullptr;
  volatile bool failed = false;
  fz_try(ctx) {
    page = fz_new_stext_page_from_page_number(ctx, impl_->doc, index, nullptr);
    buf = fz_new_buffer_from_stext_page(ctx, page);
    text = fz_string_from_buffer(ctx, buf);
  }
  fz_catch(ctx) { failed = true; }
  std::string out = failed || !text ? std::string() : std::string(text);
  std::string message = failed ? fz_caught_message(ctx) : "";
  fz_drop_buffer(ctx, buf);
  fz_drop_stext_page(ctx, page);
  if (failed) throw std::runtime_error("cannot read page " + std::to_string(index + 1) + ": " + message);
  return out;
}

GrayImage Document::render_gray(int index, float zoom) {
  fz_context* ctx = impl_->ctx;
  fz_pixmap* volatile pix = nullptr;
  volatile bool failed = false;
  fz_try(ctx) {
    pix = fz_new_pixmap_from_page_number(ctx, impl_->doc, index, fz_scale(zoom, zoom),
                                         fz_device_gray(ctx), 0);
  }
  fz_catch(ctx) { failed = true; }
  if (failed) {
    throw std::runtime_error("cannot render page " + std::to_string(index + 1) + ": " +
                             fz_caught_message(ctx));
  }
  GrayImage img;
  img.width = fz_pixmap_width(ctx, pix);
  img.height = fz_pixmap_height(ctx, pix);
  img.stride = static_cast<int>(fz_pixmap_stride(ctx, pix));
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
  img.pixels.assign(samples, samples + static_cast<std::size_t>(img.stride) * img.height);
  fz_drop_pixmap(ctx, pix);
  return img;
}

}  // namespace vexo::tools::pdf
