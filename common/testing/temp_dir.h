// Test support shared by the backend's and the desktop program's tests: a temporary folder
// that goes with its owner, and whole-file reads and writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace halvo::testing {

// A fresh folder under the system's temporary folder (its real path), removed with everything
// in it when the object goes, read-only parts included. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view stem = "halvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `file` (its folders made as needed), replacing what was there.
void write_file(const std::filesystem::path& file, std::string_view text);
// The same, then sets the file's permission bits to `mode`.
void write_file(const std::filesystem::path& file, std::string_view text, mode_t mode);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);
// The file's permission bits (07777); 0 when it does not exist.
mode_t mode_of(const std::filesystem::path& file);

}  // namespace halvo::testing
