// Writing files so that a reader sees either the old content or the new one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vexo::utils {

// Whether a replacing write waits for the new content to reach the disk before the rename.
// Unsynced, a reader (this process or the next) still sees the old file or the new one; only a
// crash of the whole machine may bring back the old one.
enum class Sync { durable, visible };

// Replaces `path` with `bytes`: a temporary file beside it is written, synced (unless `sync` is
// `visible`) and renamed over it, so the file is either the old one or the new one. An existing
// file keeps its mode.
void write_replacing(const std::filesystem::path& path, std::string_view bytes,
                     Sync sync = Sync::durable);
// Appends `bytes` to `path`, creating it.
void write_appending(const std::filesystem::path& path, std::string_view bytes);

// The steps of the writers above, for callers that open the folder or the file their own way.
// Writes all of `bytes` to `fd`, again after a signal; throws std::system_error naming `what`.
void write_all(int fd, std::string_view bytes, const std::string& what);
// The mode of a new file: 0666 less the process's umask.
mode_t new_file_mode();
// Replaces the entry `name` of the open folder `dir` with a file of `bytes` and `mode`: a
// temporary file beside it (created exclusively, no link followed) is written, synced as `sync`
// says and renamed over it, and removed again when a step fails. Errors name `shown`, the
// entry's path.
void replace_in_folder(int dir, const std::string& name, std::string_view bytes, mode_t mode,
                       const std::filesystem::path& shown, Sync sync = Sync::durable);

}  // namespace vexo::utils
