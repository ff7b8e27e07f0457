// Checking and unpacking a downloaded archive: its SHA-256 digest, and a gzip-compressed tar
// unpacked member by member under a folder, refusing anything that could write or point
// outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vexo::coding {

// The lower-case hex SHA-256 of the file's content. Throws std::runtime_error when it cannot
// be read. Blocking.
std::string file_sha256(const std::filesystem::path& file);

struct UnpackLimits {
  std::size_t max_members = 100'000;
  std::uint64_t max_bytes = std::uint64_t{2} << 30;  // unpacked regular-file content
};

// Unpacks the tar archive (gzip or not) into `dest`, which must be an empty folder. Each
// member is checked before it is written: a relative path without ".." steps; a regular file,
// folder, symbolic link or hard link (any other kind is refused); a symbolic link whose target,
// resolved from the member's folder, stays inside `dest`; a hard link to a regular file
// unpacked before it. Set-id bits and group and others' write bits are cleared. After the last
// member every symbolic link is resolved on disk once more. Throws std::runtime_error naming
// the refused member; what was written stays in `dest` for the caller to remove. Blocking.
void unpack_tar(const std::filesystem::path& archive, const std::filesystem::path& dest,
                const UnpackLimits& limits = {});

}  // namespace vexo::coding
