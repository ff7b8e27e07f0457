// libvips, opened the first time a picture is read. Linked in, it and the hundred libraries it
// brings would cost every start of the backend more than all the rest of the start, and most
// runs read no picture. Its functions are called through these pointers, typed after its own
// declarations; `g_object_unref` releases its images as before.
#pragma once

#include <vips/vips.h>

namespace vexo::utils {

struct Vips {
  decltype(&::vips_image_new_from_file) image_new_from_file;
  decltype(&::vips_image_new_from_memory_copy) image_new_from_memory_copy;
  decltype(&::vips_image_get_width) image_get_width;
  decltype(&::vips_image_get_height) image_get_height;
  decltype(&::vips_image_get_bands) image_get_bands;
  decltype(&::vips_image_get_format) image_get_format;
  decltype(&::vips_image_guess_interpretation) image_guess_interpretation;
  decltype(&::vips_foreign_find_load) foreign_find_load;
  decltype(&::vips_colourspace) colourspace;
  decltype(&::vips_cast_uchar) cast_uchar;
  decltype(&::vips_extract_band) extract_band;
  decltype(&::vips_extract_area) extract_area;
  decltype(&::vips_embed) embed;
  decltype(&::vips_resize) resize;
  decltype(&::vips_jpegsave_buffer) jpegsave_buffer;
  decltype(&::vips_pngsave_buffer) pngsave_buffer;
  decltype(&::vips_error_buffer) error_buffer;
  decltype(&::vips_error_clear) error_clear;
};

// The library, opened and started once (from any thread), its operation cache off: each
// picture is read once. std::runtime_error when it cannot be opened or started; the next call
// tries again.
const Vips& vips();

}  // namespace vexo::utils
