// Writing files so that a reader sees either the old content or the new one.
#pragma once

#include <filesystem>
#include <string_view>

namespace vexo::utils {

// Replaces `path` with `bytes`: a temporary file beside it is written, synced and renamed over
// it, so the file is either the old one or the new one. An existing file keeps its mode.
void write_replacing(const std::filesystem::path& path, std::string_view bytes);
// Appends `bytes` to `path`, creating it.
void write_appending(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vexo::utils
