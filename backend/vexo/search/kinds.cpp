/*
 * Decides by name alone which files belong in the index and what type they have. Fixed lists of
 * extensions and folder names stand behind small lookups, and should_index() joins them into one
 * answer for a file below a root. Lookups compare exactly, so an extension must come with its
 * point and in lower case, as extension_of() returns it.
 */
#include "vexo/search/kinds.h"

#include <algorithm>

#include "text/text.h"

namespace vexo::search {

namespace {

constexpr std::string_view kDocuments[] = {".md",   ".csv",  ".doc",  ".key",   ".odp",   ".ods",
                                           ".odt",  ".pdf",  ".ppt",  ".rtf",   ".txt",   ".xls",
                                           ".docx", ".pptx", ".xlsx", ".pages", ".numbers"};
constexpr std::string_view kImages[] = {".bmp", ".gif",  ".jpg",  ".png",  ".svg", ".tif",
                                        ".heic", ".heif", ".jpeg", ".tiff", ".webp"};
constexpr std::string_view kVideos[] = {".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};
constexpr std::string_view kAudio[] = {".aac", ".m4a", ".mp3", ".ogg", ".wav", ".flac"};
// Overlaps with the documents (.md, .csv, .txt) and adds kinds such as .log and .json, which
// should_index() accepts through this list alone.
constexpr std::string_view kPlainText[] = {".md",  ".cfg", ".csv",  ".htm",  ".ini",  ".log",
                                           ".rst", ".txt", ".xml",  ".yml",  ".html", ".json",
                                           ".toml", ".yaml"};
// The image kinds without .svg, .heic and .heif.
constexpr std::string_view kCaptioned[] = {".bmp", ".gif", ".jpg",  ".jpeg",
                                           ".png", ".tif", ".tiff", ".webp"};
// Compared with one folder name at a time, and case counts: "Library" is excluded, "library" is
// not.
constexpr std::string_view kExcluded[] = {
    "snap",  "Library", "__pycache__", "node_modules", ".m2",     ".bun",    ".git",   ".npm",
    ".nvm",  ".idea",   ".kube",       ".venv",        ".wine",   ".Trash",  ".cache", ".cargo",
    ".local", ".pyenv", ".config",     ".docker",      ".gradle", ".rustup", ".vscode"};

bool in(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::span<const std::string_view> document_kinds() { return kDocuments; }
std::span<const std::string_view> image_kinds() { return kImages; }
std::span<const std::string_view> video_kinds() { return kVideos; }
std::span<const std::string_view> audio_kinds() { return kAudio; }
std::span<const std::string_view> plain_text_kinds() { return kPlainText; }
std::span<const std::string_view> caption_kinds() { return kCaptioned; }
std::span<const std::string_view> excluded_names() { return kExcluded; }

// "a.MD" gives ".md". A name without an extension gives an empty string, which is in none of the
// lists.
std::string extension_of(const std::filesystem::path& p) {
  return halvo::text::ascii_lower(p.extension().string());
}

bool is_allowed_kind(std::string_view ext) {
  return in(kDocuments, ext) || in(kImages, ext) || in(kVideos, ext) || in(kAudio, ext);
}
bool is_image_kind(std::string_view ext) { return in(kImages, ext); }
bool is_caption_kind(std::string_view ext) { return in(kCaptioned, ext); }
bool is_plain_text_kind(std::string_view ext) { return in(kPlainText, ext); }
bool is_excluded_name(std::string_view name) { return in(kExcluded, name); }

std::string content_type_for_ext(std::string_view ext) {
  if (in(kImages, ext)) return "image";
  if (in(kAudio, ext)) return "audio";
  if (in(kVideos, ext)) return "video";
  // The fallback covers plain text such as .log, and also an unknown extension: this does not
  // check whether the file may be indexed.
  return "document";
}

bool should_index(const std::filesystem::path& file, const std::filesystem::path& root) {
  const std::string name = file.filename().string();
  if (name.empty() || name.front() == '.') return false;
  const std::string ext = extension_of(file);
  if (!is_allowed_kind(ext) && !is_plain_text_kind(ext)) return false;
  // Taken from the root down, so excluded or hidden names in the root's own path don't count. For
  // a file right in the root this is ".", which the size check below lets through.
  const auto rel = file.parent_path().lexically_relative(root);
  if (rel.empty()) return false;  // not below the root
  for (const auto& part : rel) {
    const std::string s = part.string();
    // A file outside the root gets a path that climbs: /elsewhere seen from /home/u starts with
    // "..".
    if (s == "..") return false;
    // The walk never enters a folder whose name begins with a point; nor does the watcher.
    if (is_excluded_name(s) || (s.size() > 1 && s.front() == '.')) return false;
  }
  return true;
}

}  // namespace vexo::search
