#include "vexo/skills/office/workbook.h"

#include <dlfcn.h>
#include <zlib.h>

namespace vexo::office {

lxw_workbook* new_workbook(const std::filesystem::path& file, const WorkbookOptions& options) {
  lxw_workbook_options o{};
  o.constant_memory = options.rows_in_order ? LXW_TRUE : LXW_FALSE;
  std::string dir = options.scratch_dir;
  o.tmpdir = dir.empty() ? nullptr : dir.data();  // copied by the writer
  return workbook_new_opt(file.c_str(), &o);
}

}  // namespace vexo::office

// libxlsxwriter adds each part to the file through minizip, a shared library of its own, naming
// the compression level on every call. This definition stands in front of minizip's for the
// whole program (the one other zip writer here, libzip, is another library) and passes every
// argument on unchanged but the level of a deflated part. It is in this file so that it is
// linked wherever a workbook can be made. minizip's header is not included: it sets the large
// file macros of the C library for the rest of the unit. Its types here are what its header
// names them: zipFile a void pointer, uInt unsigned int, uLong unsigned long.
extern "C" int zipOpenNewFileInZip4_64(void* file, const char* filename, const void* zipfi,
                                       const void* extrafield_local, unsigned size_extrafield_local,
                                       const void* extrafield_global, unsigned size_extrafield_global,
                                       const char* comment, int method, int level, int raw, int windowBits,
                                       int memLevel, int strategy, const char* password,
                                       unsigned long crcForCrypting, unsigned long versionMadeBy,
                                       unsigned long flagBase, int zip64) {
  using Open = int (*)(void*, const char*, const void*, const void*, unsigned, const void*, unsigned, const char*,
                       int, int, int, int, int, int, const char*, unsigned long, unsigned long, unsigned long, int);
  static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "zipOpenNewFileInZip4_64"));
  constexpr int kInternalError = -104;  // minizip's ZIP_INTERNALERROR
  if (!next) return kInternalError;
  if (method == Z_DEFLATED && level == Z_DEFAULT_COMPRESSION) level = vexo::office::kWorkbookDeflateLevel;
  return next(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
              size_extrafield_global, comment, method, level, raw, windowBits, memLevel, strategy, password,
              crcForCrypting, versionMadeBy, flagBase, zip64);
}
