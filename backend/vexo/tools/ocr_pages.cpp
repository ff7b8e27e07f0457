/*
 * Reads text from PDF pages by rendering each page to a grey image and handing it to the tesseract
 * engine. If the engine or its language data cannot be had, the answer is an error text and the
 * document is not opened. One engine handle serves all pages of a call, and for each page the
 * image, the resolution, the recognition and the text follow in that order. A stop request is
 * looked at around the costly steps, and the text gathered so far is returned.
 */
#include "vexo/tools/ocr_pages.h"

#include <memory>

#include <tesseract/capi.h>

#include "vexo/tools/blocking_job.h"
#include "vexo/tools/pdf_reader.h"
#include "vexo/utils/first_use_library.h"
#include "text/text.h"

namespace vexo::tools {

namespace {

// PDF lengths are in points, 72 to the inch, so this factor gives 200 dots per inch. The source
// resolution told to the engine below has to match it.
constexpr float kZoom = 200.0f / 72.0f;

// The engine, opened the first time a page is read: linked in, it and the image libraries it
// brings would be loaded at every start of the backend, and most runs read no scan. Its C
// interface is called through these pointers, typed after its own declarations.
struct Tesseract {
  decltype(&::TessBaseAPICreate) create;
  decltype(&::TessBaseAPIDelete) destroy;
  decltype(&::TessBaseAPIInit3) init;
  decltype(&::TessBaseAPIEnd) end;
  decltype(&::TessBaseAPISetPageSegMode) set_page_seg_mode;
  decltype(&::TessBaseAPISetImage) set_image;
  decltype(&::TessBaseAPISetSourceResolution) set_source_resolution;
  decltype(&::TessBaseAPIRecognize) recognize;
  decltype(&::TessBaseAPIGetUTF8Text) get_utf8_text;
  decltype(&::TessDeleteText) delete_text;
};

// One missing symbol fails the binding as a whole, so ocr_pages needs no check per function.
bool bind_tesseract(void* lib, Tesseract& t) {
  using utils::bind_symbol;
  return bind_symbol(lib, t.create, "TessBaseAPICreate") &&
         bind_symbol(lib, t.destroy, "TessBaseAPIDelete") &&
         bind_symbol(lib, t.init, "TessBaseAPIInit3") && bind_symbol(lib, t.end, "TessBaseAPIEnd") &&
         bind_symbol(lib, t.set_page_seg_mode, "TessBaseAPISetPageSegMode") &&
         bind_symbol(lib, t.set_image, "TessBaseAPISetImage") &&
         bind_symbol(lib, t.set_source_resolution, "TessBaseAPISetSourceResolution") &&
         bind_symbol(lib, t.recognize, "TessBaseAPIRecognize") &&
         bind_symbol(lib, t.get_utf8_text, "TessBaseAPIGetUTF8Text") &&
         bind_symbol(lib, t.delete_text, "TessDeleteText");
}

// By the name the build found (HALVO_TESSERACT_SONAME, from CMake).
utils::FirstUseLibrary<Tesseract> tesseract_library(HALVO_TESSERACT_SONAME, bind_tesseract);

// The deleter carries the function table because the engine's functions are reached only through
// it. The handle is ended before it is deleted.
struct ApiEnd {
  const Tesseract* t;
  void operator()(TessBaseAPI* api) const {
    t->end(api);
    t->destroy(api);
  }
};

// The text is allocated inside the engine's library and has to go back through that library's own
// function.
struct TextDelete {
  const Tesseract* t;
  void operator()(char* text) const { t->delete_text(text); }
};

}  // namespace

std::string& ocr_data_dir() {
  static std::string dir;
  return dir;
}

std::string ocr_pages(const std::filesystem::path& file, const std::optional<std::vector<int>>& pages,
                      const std::string& language, const JobStop& stop) {
  std::string why;
  const Tesseract* t = tesseract_library.get(&why);
  if (!t) return "Error: Tesseract OCR is not available (" + why + ")";
  std::unique_ptr<TessBaseAPI, ApiEnd> api(t->create(), ApiEnd{t});
  const std::string& data = ocr_data_dir();
  if (t->init(api.get(), data.empty() ? nullptr : data.c_str(), language.c_str()) != 0) {
    return "Error: Tesseract OCR is not available (no engine data for language '" + language +
           "')";
  }
  t->set_page_seg_mode(api.get(), tesseract::PSM_AUTO);
  pdf::Document doc(file, &stop);
  const int count = doc.page_count();
  std::vector<int> wanted;
  std::string note;
  if (pages) {
    for (int p : *pages) {
      // Numbers outside the document are dropped silently; order and repeats stay. With 10 pages,
      // 3, 99, 1 gives 3, 1.
      if (p >= 1 && p <= count) wanted.push_back(p);
    }
  } else {
    for (int p = 1; p <= std::min(count, kOcrDefaultPages); ++p) wanted.push_back(p);
    if (count > kOcrDefaultPages) {
      // The 50 is written out here and has to change together with kOcrDefaultPages.
      note = "(showing first 50 of " + std::to_string(count) + " pages — specify pages for more)";
    }
  }
  std::string out;
  for (int p : wanted) {
    if (stop.requested()) break;
    pdf::GrayImage img = doc.render_gray(p - 1, kZoom);
    if (stop.requested()) break;
    if (!out.empty()) out += "\n\n";
    out += "--- Page " + std::to_string(p) + " ---\n";
    if (img.width == 0 || img.height == 0) continue;  // a page without area
    t->set_image(api.get(), img.pixels.data(), img.width, img.height, 1, img.stride);
    t->set_source_resolution(api.get(), 200);
    // The engine asks the monitor between words whether to go on.
    tesseract::ETEXT_DESC monitor;
    // A lambda without captures converts to the plain function pointer the engine wants; the
    // JobStop travels through cancel_this, and its const is put back before use.
    monitor.cancel = [](void* job, int) { return static_cast<const JobStop*>(job)->requested(); };
    monitor.cancel_this = const_cast<JobStop*>(&stop);
    t->recognize(api.get(), &monitor);
    // A cancelled recognition is incomplete, so its text is not fetched; the page's heading is
    // already in the answer.
    if (stop.requested()) break;
    std::unique_ptr<char, TextDelete> text(t->get_utf8_text(api.get()), TextDelete{t});
    if (text) out += halvo::text::trim(text.get());
  }
  if (!note.empty()) out += (out.empty() ? "" : "\n\n") + note;
  return out;
}

}  // namespace vexo::tools
