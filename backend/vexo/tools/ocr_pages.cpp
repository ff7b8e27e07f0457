#include "vexo/tools/ocr_pages.h"

#include <memory>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include "vexo/tools/blocking_job.h"
#include "vexo/tools/pdf_reader.h"
#include "text/text.h"

namespace vexo::tools {

namespace {

constexpr float kZoom = 200.0f / 72.0f;

struct ApiEnd {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};

}  // namespace

std::string& ocr_data_dir() {
  static std::string dir;
  return dir;
}

std::string ocr_pages(const std::filesystem::path& file, const std::optional<std::vector<int>>& pages,
                      const std::string& language, const JobStop& stop) {
  std::unique_ptr<tesseract::TessBaseAPI, ApiEnd> api(new tesseract::TessBaseAPI);
  const std::string& data = ocr_data_dir();
  if (api->Init(data.empty() ? nullptr : data.c_str(), language.c_str()) != 0) {
    return "Error: Tesseract OCR is not available (no engine data for language '" + language +
           "')";
  }
  api->SetPageSegMode(tesseract::PSM_AUTO);
  pdf::Document doc(file, &stop);
  const int count = doc.page_count();
  std::vector<int> wanted;
  std::string note;
  if (pages) {
    for (int p : *pages) {
      if (p >= 1 && p <= count) wanted.push_back(p);
    }
  } else {
    for (int p = 1; p <= std::min(count, kOcrDefaultPages); ++p) wanted.push_back(p);
    if (count > kOcrDefaultPages) {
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
    api->SetImage(img.pixels.data(), img.width, img.height, 1, img.stride);
    api->SetSourceResolution(200);
    // The engine asks the monitor between words whether to go on.
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void* job, int) { return static_cast<const JobStop*>(job)->requested(); };
    monitor.cancel_this = const_cast<JobStop*>(&stop);
    api->Recognize(&monitor);
    if (stop.requested()) break;
    std::unique_ptr<char[]> text(api->GetUTF8Text());
    if (text) out += halvo::text::trim(text.get());
  }
  if (!note.empty()) out += (out.empty() ? "" : "\n\n") + note;
  return out;
}

}  // namespace vexo::tools
