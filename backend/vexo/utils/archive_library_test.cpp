#include "vexo/utils/archive_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vexo::utils {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// A library that cannot serve as libarchive is reported by name, for the unpacking callers to
// pass on, and opening it is tried again on the next call.
TEST(ArchiveLibrary, UnusableLibraryThrowsNamingIt) {
  struct Case {
    const char* soname;
    const char* reason;
  };
  const Case cases[] = {
      {"libhalvo-absent.so.1", "cannot open shared object file"},
      {"libc.so.6", "lacks a function"},  // opens, but has none of libarchive's functions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    FirstUseLibrary<LibArchive> library(c.soname, bind_libarchive);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        libarchive_of(library);
        ADD_FAILURE() << "opened " << c.soname << " as libarchive";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(std::string(e.what()),
                    AllOf(HasSubstr("libarchive"), HasSubstr(c.soname), HasSubstr(c.reason)));
      }
    }
  }
}

// The build's library binds and reads: an archive of nothing but its end marker has no member.
TEST(ArchiveLibrary, OpensTheBuildsLibrary) {
  const LibArchive& la = libarchive();
  EXPECT_EQ(&la, &libarchive());
  const std::string end_marker(1024, '\0');
  ArchiveHandle in(la.read_new(), la.read_free);
  ASSERT_TRUE(in);
  la.read_support_format_tar(in.get());
  ASSERT_EQ(la.read_open_memory(in.get(), end_marker.data(), end_marker.size()), ARCHIVE_OK)
      << la.error_string(in.get());
  archive_entry* entry = nullptr;
  EXPECT_EQ(la.read_next_header(in.get(), &entry), ARCHIVE_EOF);
}

}  // namespace
}  // namespace vexo::utils
