#include "vexo/skills/office/pdf_stamp.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vexo::office {

namespace {
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::string text_stamp_pdf(const std::string& text, double opacity) {
  constexpr double kWidth = 595.28, kHeight = 841.89;
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_bytes, &out, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, kWidth / 2, kHeight / 2);
  cairo_rotate(cr, -M_PI / 4);  // y grows downward here: this turns the text up to the right
  cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, std::clamp(opacity, 0.0, 1.0));
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Helvetica 48");
  pango_font_description_set_absolute_size(font, 48 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  int width = 0, height = 0;
  pango_layout_get_size(layout, &width, &height);
  const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
  cairo_move_to(cr, -static_cast<double>(width) / PANGO_SCALE / 2, -baseline);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  return out;
}

}  // namespace vexo::office
