// The one table of content types by file extension, as browsers expect them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace net {

// The content type of a file name's extension (without a charset), nothing for an unknown one.
std::optional<std::string> known_content_type(const std::filesystem::path& path);
// The type a file is served with: text types in UTF-8, unknown ones as bytes.
std::string guess_content_type(const std::filesystem::path& path);

}  // namespace net
