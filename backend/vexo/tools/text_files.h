// Text files as the file tools see them: read whole (at most kMaxReadBytes), decoded with an
// encoding and with CR LF and lone CR turned into LF; written whole through a temporary file
// renamed over the target (keeping its mode), or appended. Paths are resolved ones (the
// sandbox's validate_path): they are opened without following any link, and anything but a
// regular file throws security::NotRegularFile. Also the short content hash and the read-time
// record that guard edits against changes made meanwhile by someone else.
// Thread: reading and writing on any thread; the hash table and the read-time record are the
// loop thread's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::tools {

inline constexpr std::uintmax_t kMaxReadBytes = 50ull << 20;

// A file over kMaxReadBytes; what() is "File too large (<n> MB). Max is 50MB."
class FileTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Bytes that the encoding cannot decode; what() is the decoder's message.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `path` whole, decodes it from `encoding` ("utf-8", "ascii", "latin-1" and their usual
// spellings) into UTF-8 and translates line ends. Throws FileTooLarge, DecodeError,
// std::invalid_argument for an unknown encoding and std::system_error for the file system.
std::string read_text(const std::filesystem::path& path, std::string_view encoding = "utf-8");

// Encodes UTF-8 `text` into `encoding` (throws DecodeError for a character it cannot hold,
// std::invalid_argument for an unknown encoding).
std::string encode_text(std::string_view text, std::string_view encoding);

// Replaces `path` with `bytes`: a temporary file beside it is written, synced and renamed over
// it, so the file is either the old one or the new one. An existing file keeps its mode.
// Both create the missing folders on the way.
void write_replacing(const std::filesystem::path& path, std::string_view bytes);
void write_appending(const std::filesystem::path& path, std::string_view bytes);

// The pieces between line breaks (LF, CR, CR LF, VT, FF, U+001C to U+001E, NEL, U+2028,
// U+2029); a final line break opens no further line.
std::vector<std::string_view> text_lines(std::string_view text);

// `v` with one decimal ("12.3"), as the file tools show sizes in KB and MB.
std::string one_decimal(double v);

// The first 8 lower-case hexadecimal characters of the SHA-256 of `text`.
std::string short_hash(std::string_view text);

// The hash each file had when a file tool last read or wrote it, by resolved path.
std::string known_hash(const std::filesystem::path& path);  // "" when unknown
void remember_hash(const std::filesystem::path& path, std::string hash);

// The modification time of a file when the agent last read or changed it.
void record_read(const std::filesystem::path& path);
// {true, ""} when nothing is recorded or the file has not changed since; otherwise the time
// now seen is recorded and {false, "File has been modified externally since last read …"}.
std::pair<bool, std::string> assert_not_stale(const std::filesystem::path& path);

}  // namespace vexo::tools
