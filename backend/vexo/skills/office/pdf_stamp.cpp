/*
 * Draws one line of text across an A4 page and returns the PDF as bytes in memory. Cairo and Pango
 * are reached through a table of function pointers, which the library holder fills when the first
 * stamp asks for it; if that fails, the call throws with the reason. Cairo hands the PDF over
 * piece by piece to a callback that appends to a local string, so the string is whole only once
 * the surface has been finished. Nothing is written to disk.
 */
#include "vexo/skills/office/pdf_stamp.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vexo/utils/first_use_library.h"

namespace vexo::office {

namespace {

// Pango's Cairo layer (with Cairo and Pango, which it needs), opened the first time a stamp is
// drawn: linked in, they and the font and drawing libraries they bring would be loaded at every
// start of the backend for a tool few runs use. Called through these pointers, typed after
// their own declarations.
struct PangoCairo {
  // `decltype` takes the type of each function without calling it, so naming it here creates no
  // link-time need for the library. A new function needs both a field here and a line in
  // `bind_pango_cairo`.
  decltype(&::cairo_pdf_surface_create_for_stream) pdf_surface_create_for_stream;
  decltype(&::cairo_create) create;
  decltype(&::cairo_translate) translate;
  decltype(&::cairo_rotate) rotate;
  decltype(&::cairo_set_source_rgba) set_source_rgba;
  decltype(&::cairo_move_to) move_to;
  decltype(&::cairo_destroy) destroy;
  decltype(&::cairo_surface_finish) surface_finish;
  decltype(&::cairo_surface_status) surface_status;
  decltype(&::cairo_surface_destroy) surface_destroy;
  decltype(&::cairo_status_to_string) status_to_string;
  decltype(&::pango_cairo_create_layout) create_layout;
  decltype(&::pango_cairo_show_layout) show_layout;
  decltype(&::pango_font_description_from_string) font_description_from_string;
  decltype(&::pango_font_description_set_absolute_size) font_description_set_absolute_size;
  decltype(&::pango_font_description_free) font_description_free;
  decltype(&::pango_layout_set_font_description) layout_set_font_description;
  decltype(&::pango_layout_set_text) layout_set_text;
  decltype(&::pango_layout_get_size) layout_get_size;
  decltype(&::pango_layout_get_baseline) layout_get_baseline;
};

// The bindings are chained with `&&`, so one symbol that cannot be bound makes the whole bind fail
// and no half-filled table is reported as good.
bool bind_pango_cairo(void* lib, PangoCairo& p) {
#define HALVO_BIND(field, name) utils::bind_symbol(lib, p.field, #name)
  return HALVO_BIND(pdf_surface_create_for_stream, cairo_pdf_surface_create_for_stream) &&
         HALVO_BIND(create, cairo_create) && HALVO_BIND(translate, cairo_translate) &&
         HALVO_BIND(rotate, cairo_rotate) && HALVO_BIND(set_source_rgba, cairo_set_source_rgba) &&
         HALVO_BIND(move_to, cairo_move_to) && HALVO_BIND(destroy, cairo_destroy) &&
         HALVO_BIND(surface_finish, cairo_surface_finish) &&
         HALVO_BIND(surface_status, cairo_surface_status) &&
         HALVO_BIND(surface_destroy, cairo_surface_destroy) &&
         HALVO_BIND(status_to_string, cairo_status_to_string) &&
         HALVO_BIND(create_layout, pango_cairo_create_layout) &&
         HALVO_BIND(show_layout, pango_cairo_show_layout) &&
         HALVO_BIND(font_description_from_string, pango_font_description_from_string) &&
         HALVO_BIND(font_description_set_absolute_size, pango_font_description_set_absolute_size) &&
         HALVO_BIND(font_description_free, pango_font_description_free) &&
         HALVO_BIND(layout_set_font_description, pango_layout_set_font_description) &&
         HALVO_BIND(layout_set_text, pango_layout_set_text) &&
         HALVO_BIND(layout_get_size, pango_layout_get_size) &&
         HALVO_BIND(layout_get_baseline, pango_layout_get_baseline);
#undef HALVO_BIND
}

// By the name the build found (HALVO_PANGOCAIRO_SONAME, from CMake); the symbols of Cairo and
// Pango, which it needs, are found through it.
utils::FirstUseLibrary<PangoCairo> pango_cairo_library(HALVO_PANGOCAIRO_SONAME, bind_pango_cairo);

// `closure` is the string given when the surface was created, and it must outlive the surface's
// last write. Cairo may call this many times; the length is passed on because PDF data can hold
// zero bytes.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::string text_stamp_pdf(const std::string& text, double opacity) {
  // A4 in points: 210 mm / 25.4 * 72 = 595.28 and 297 mm / 25.4 * 72 = 841.89.
  constexpr double kWidth = 595.28, kHeight = 841.89;
  std::string why;
  const PangoCairo* library = pango_cairo_library.get(&why);
  if (!library) throw std::runtime_error("Pango and Cairo cannot be opened: " + why);
  const PangoCairo& pc = *library;
  std::string out;
  cairo_surface_t* surface = pc.pdf_surface_create_for_stream(append_bytes, &out, kWidth, kHeight);
  cairo_t* cr = pc.create(surface);
  // The origin moves to the page's centre before the turn, so the text rotates about the centre
  // and not about the page's corner.
  pc.translate(cr, kWidth / 2, kHeight / 2);
  pc.rotate(cr, -M_PI / 4);  // y grows downward here: this turns the text up to the right
  pc.set_source_rgba(cr, 0.5, 0.5, 0.5, std::clamp(opacity, 0.0, 1.0));
  PangoLayout* layout = pc.create_layout(cr);
  PangoFontDescription* font = pc.font_description_from_string("Helvetica 48");
  // An absolute size is in the surface's own units, here points, times PANGO_SCALE. It replaces
  // the 48 of the description string, which Pango would scale by the font resolution.
  pc.font_description_set_absolute_size(font, 48 * PANGO_SCALE);
  pc.layout_set_font_description(layout, font);
  pc.layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  int width = 0, height = 0;
  pc.layout_get_size(layout, &width, &height);
  const double baseline = static_cast<double>(pc.layout_get_baseline(layout)) / PANGO_SCALE;
  // The layout is drawn with its top left corner at the current point. Pango's sizes are divided
  // by PANGO_SCALE first: a width of 300 and a baseline 40 below the top give (-150, -40), which
  // puts the middle of the baseline on the origin.
  pc.move_to(cr, -static_cast<double>(width) / PANGO_SCALE / 2, -baseline);
  pc.show_layout(cr, layout);
  pc.font_description_free(font);
  g_object_unref(layout);
  pc.destroy(cr);
  // Finishing writes the rest of the PDF into `out`, so the status is read after it, to catch a
  // failure there too, and before the surface is destroyed.
  pc.surface_finish(surface);
  const cairo_status_t status = pc.surface_status(surface);
  pc.surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(pc.status_to_string(status));
  return out;
}

}  // namespace vexo::office
