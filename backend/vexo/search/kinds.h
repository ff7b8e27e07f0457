// The kinds of file the document index knows (by extension, lower case, with the point), the
// folder names it never enters, and whether a file is indexed at all.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vexo::search {

inline constexpr std::size_t kMaxContentChars = 50'000;

std::span<const std::string_view> document_kinds();  // 17
std::span<const std::string_view> image_kinds();     // 11
std::span<const std::string_view> video_kinds();     // 6
std::span<const std::string_view> audio_kinds();     // 6
std::span<const std::string_view> plain_text_kinds();  // 14
// The images the vision model is given (8).
std::span<const std::string_view> caption_kinds();
// The 23 folder names never indexed (compared exactly).
std::span<const std::string_view> excluded_names();

// The lower-cased last suffix with its point; empty without one.
std::string extension_of(const std::filesystem::path& p);
bool is_allowed_kind(std::string_view ext);  // document, image, video or audio
bool is_image_kind(std::string_view ext);
bool is_caption_kind(std::string_view ext);
bool is_plain_text_kind(std::string_view ext);
bool is_excluded_name(std::string_view name);
// "image", "audio", "video" or "document".
std::string content_type_for_ext(std::string_view ext);

// Whether the file is indexed: its name does not begin with a point, its kind is allowed or
// plain text, and no folder between `root` and the file has an excluded name. The folders at
// and above the scan root are not tested, so a root inside ~/.local/share is indexed.
bool should_index(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace vexo::search
