/*
 * Looks up libarchive's functions in a library opened at run time and hands out the filled table,
 * turning a failed load into an exception that carries the reason.
 */
#include "vexo/utils/archive_library.h"

#include <stdexcept>
#include <string>

namespace vexo::utils {

// The && chain stops at the first function that fails to bind, so after false the table may be
// only partly filled and must not be used.
bool bind_libarchive(void* lib, LibArchive& t) {
// Builds the symbol from the field: read_new gives "archive_read_new". A field must therefore keep
// the library's own spelling after the prefix.
#define HALVO_ARCHIVE_BIND(field) bind_symbol(lib, t.field, "archive_" #field)
  return HALVO_ARCHIVE_BIND(read_new) && HALVO_ARCHIVE_BIND(read_free) &&
         HALVO_ARCHIVE_BIND(read_support_filter_gzip) &&
         HALVO_ARCHIVE_BIND(read_support_filter_none) &&
         HALVO_ARCHIVE_BIND(read_support_format_tar) &&
         HALVO_ARCHIVE_BIND(read_support_format_gnutar) && HALVO_ARCHIVE_BIND(read_open_filename) &&
         HALVO_ARCHIVE_BIND(read_open_memory) && HALVO_ARCHIVE_BIND(read_next_header) &&
         HALVO_ARCHIVE_BIND(read_data_block) && HALVO_ARCHIVE_BIND(error_string) &&
         HALVO_ARCHIVE_BIND(write_disk_new) && HALVO_ARCHIVE_BIND(write_disk_set_options) &&
         HALVO_ARCHIVE_BIND(write_header) && HALVO_ARCHIVE_BIND(write_data_block) &&
         HALVO_ARCHIVE_BIND(write_finish_entry) && HALVO_ARCHIVE_BIND(write_close) &&
         HALVO_ARCHIVE_BIND(write_free) && HALVO_ARCHIVE_BIND(entry_pathname) &&
         HALVO_ARCHIVE_BIND(entry_hardlink) && HALVO_ARCHIVE_BIND(entry_symlink) &&
         HALVO_ARCHIVE_BIND(entry_filetype) && HALVO_ARCHIVE_BIND(entry_size_is_set) &&
         HALVO_ARCHIVE_BIND(entry_size) && HALVO_ARCHIVE_BIND(entry_perm) &&
         HALVO_ARCHIVE_BIND(entry_set_perm) && HALVO_ARCHIVE_BIND(entry_set_pathname) &&
         HALVO_ARCHIVE_BIND(entry_set_hardlink);
#undef HALVO_ARCHIVE_BIND
}

const LibArchive& libarchive_of(FirstUseLibrary<LibArchive>& library) {
  std::string why;
  const LibArchive* t = library.get(&why);
  if (!t) throw std::runtime_error("libarchive cannot be loaded (" + why + ")");
  return *t;
}

const LibArchive& libarchive() {
  // By the name the build found (HALVO_ARCHIVE_SONAME, from CMake).
  static FirstUseLibrary<LibArchive> library(HALVO_ARCHIVE_SONAME, bind_libarchive);
  // The static is already constructed when this throws, so a later call reuses the same object and
  // asks it again.
  return libarchive_of(library);
}

}  // namespace vexo::utils
