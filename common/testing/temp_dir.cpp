/*
 * Makes and removes a test's own folder, and reads, writes and inspects files by path.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace halvo::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  // mkdtemp fills in the X characters in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away from parts of the tree.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // A folder is visited before the next increment opens it, so rights added here let the walk go
  // down into it.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links, so a linked folder is skipped to leave its target alone.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& file, std::string_view text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open, write or flush all show up in this one check.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// The mode is set after writing, so even a read-only mode works on a new file.
void write_file(const fs::path& file, std::string_view text, mode_t mode) {
  write_file(file, text);
  if (::chmod(file.c_str(), mode) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + file.string());
  }
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace halvo::testing
