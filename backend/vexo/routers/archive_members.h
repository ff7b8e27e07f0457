// The member names of an uploaded backup archive: where each one lands below the extraction
// folder, and the checks made on all of them before anything is unpacked. Plain text work on
// the names alone (no archive, no files).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexo::routers::backup {

// An upload that is not a usable backup (refused before anything is changed): 400.
class InvalidBackup : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member's place below the extraction folder: "/", "." and ".." parts are dropped, so an
// absolute name or one that climbs out lands inside. Nothing for a name with no part left.
std::optional<std::filesystem::path> member_target(std::string_view name);

// Bounds of one member name: its length in bytes (at most the system's path limit, less what
// the extraction folder takes), its number of parts (folders and file), each part's length.
struct MemberLimits {
  std::size_t max_name = 4095;
  std::size_t max_depth = 64;
  std::size_t max_part = 255;
};

// The names of an archive's members, checked as they are added. A name beyond its limits
// throws InvalidBackup("invalid archive member"); finish() throws InvalidBackup when a name is
// a file and also a folder of another ("a" and "a/b", or "a" and "a/"). Work and memory are
// linear in the names' total length: each folder or file is one node, found by its parent and
// its part.
class MemberNames {
 public:
  explicit MemberNames(MemberLimits limits = {});
  // Checks the name against the limits only.
  void check(std::string_view name) const;
  // Checks the name and keeps where it lands.
  void add(std::string_view name);
  void finish() const;
  // Folders and files seen.
  std::size_t size() const { return nodes_.size() - 1; }

 private:
  struct Node {
    bool file = false;
    bool folder = false;
  };
  std::size_t child(std::size_t parent, std::string_view part);

  MemberLimits limits_;
  std::vector<Node> nodes_;                              // [0]: the extraction folder
  std::unordered_map<std::string, std::size_t> index_;  // "<parent node>/<part>" → node
};

}  // namespace vexo::routers::backup
