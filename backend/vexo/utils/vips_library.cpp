#include "vexo/utils/vips_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace vexo::utils {

namespace {

template <class F>
void bind(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn) throw std::runtime_error(std::string("libvips has no ") + name);
}

Vips open_vips() {
  // The name the build found (HALVO_VIPS_SONAME, from CMake): the same major version as the
  // headers these pointers are typed from.
  void* lib = dlopen(HALVO_VIPS_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error(std::string("libvips cannot be opened: ") + dlerror());
  Vips v{};
#define HALVO_VIPS_BIND(field) bind(lib, v.field, "vips_" #field)
  HALVO_VIPS_BIND(image_new_from_file);
  HALVO_VIPS_BIND(image_new_from_memory_copy);
  HALVO_VIPS_BIND(image_get_width);
  HALVO_VIPS_BIND(image_get_height);
  HALVO_VIPS_BIND(image_get_bands);
  HALVO_VIPS_BIND(image_get_format);
  HALVO_VIPS_BIND(image_guess_interpretation);
  HALVO_VIPS_BIND(foreign_find_load);
  HALVO_VIPS_BIND(colourspace);
  HALVO_VIPS_BIND(cast_uchar);
  HALVO_VIPS_BIND(extract_band);
  HALVO_VIPS_BIND(extract_area);
  HALVO_VIPS_BIND(embed);
  HALVO_VIPS_BIND(resize);
  HALVO_VIPS_BIND(jpegsave_buffer);
  HALVO_VIPS_BIND(pngsave_buffer);
  HALVO_VIPS_BIND(error_buffer);
  HALVO_VIPS_BIND(error_clear);
#undef HALVO_VIPS_BIND
  decltype(&::vips_version) version = nullptr;
  decltype(&::vips_init) init = nullptr;
  decltype(&::vips_cache_set_max) cache_set_max = nullptr;
  bind(lib, version, "vips_version");
  bind(lib, init, "vips_init");
  bind(lib, cache_set_max, "vips_cache_set_max");
  // What VIPS_INIT checks: the library's interface is the one of the headers.
  if (version(3) - version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE)
    throw std::runtime_error("libvips has another interface version than the one built against");
  if (init("halvo-main") != 0) throw std::runtime_error("libvips did not start");
  cache_set_max(0);
  return v;  // the library stays open for the process's life
}

}  // namespace

const Vips& vips() {
  static const Vips v = open_vips();
  return v;
}

}  // namespace vexo::utils
