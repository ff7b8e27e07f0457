// libarchive, opened the first time an archive is unpacked (a downloaded Node.js or uv). Linked
// in, it and the ACL and compression libraries it brings would be loaded at every start of the
// backend, and most runs unpack nothing. Its functions are called through these pointers, typed
// after its own declarations; a new call of the library gets a pointer here rather than a link.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "vexo/utils/first_use_library.h"

namespace vexo::utils {

// Each field is the library's function of the same name after "archive_".
struct LibArchive {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_filter_none) read_support_filter_none;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_format_gnutar) read_support_format_gnutar;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_write_disk_new) write_disk_new;
  decltype(&::archive_write_disk_set_options) write_disk_set_options;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_data_block) write_data_block;
  decltype(&::archive_write_finish_entry) write_finish_entry;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_set_perm) entry_set_perm;
  decltype(&::archive_entry_set_pathname) entry_set_pathname;
  decltype(&::archive_entry_set_hardlink) entry_set_hardlink;
};

// A reader or writer, freed by the table's read_free or write_free given with it.
using ArchiveHandle = std::unique_ptr<archive, int (*)(archive*)>;

// Fills `table` from the opened library `lib`; false when it lacks one of the functions.
bool bind_libarchive(void* lib, LibArchive& table);

// The table of `library`, opened if it is not yet. Throws std::runtime_error naming libarchive
// and the reason when the library cannot be opened or lacks a function; the next call tries
// again.
const LibArchive& libarchive_of(FirstUseLibrary<LibArchive>& library);

// The libarchive of the build's name (the major version of the headers above), opened once from
// any thread and kept open. Throws as libarchive_of does.
const LibArchive& libarchive();

}  // namespace vexo::utils
