// Env files: lines of KEY=value holding the user's keys and tokens.
//
// Reading (parse_env_text): UTF-8 text, one pair per line; blank lines and lines whose first
// non-blank character is '#' are skipped, as are lines without '='. The key is the text before
// the first '=', trimmed; an optional leading "export " is dropped. The value is the rest of the
// line with surrounding white space removed and, when it is wrapped in a matching pair of single
// or double quotes, without them. Nothing else is interpreted: no escapes and no comments after
// a value, because values are written back as literal text (write_env_value) and a token may
// hold '#' or '\'. A trailing '\r' (CRLF files) is ignored.
//
// Writing (write_env_value / persist_env_value): the file is replaced atomically (temporary file
// in the same folder, fsync, rename) with mode 0600, since it holds secrets in clear text.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::config {

struct EnvEntry {
  std::string key;
  std::string value;
  bool operator==(const EnvEntry&) const = default;
};

// The pairs of an env file's text, in file order (a key may occur more than once; the last wins
// when the caller folds them into a map).
std::vector<EnvEntry> parse_env_text(std::string_view text);

// The pairs of the file at `path`, or nothing when the file does not exist. Throws
// std::filesystem::filesystem_error when it exists but cannot be read.
std::optional<std::vector<EnvEntry>> read_env_file(const std::filesystem::path& path);

// The stricter reading used for the managed keys of the shipped template: each line trimmed,
// empty lines, '#' lines and lines without '=' skipped; key = text before the first '=',
// value = the rest, taken literally (neither trimmed nor unquoted).
std::vector<EnvEntry> parse_managed_env_text(std::string_view text);

// A key or value that cannot be written as one KEY=value line.
class EnvValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Writes KEY=value into the env file at `path`: every line that starts with "key=" is replaced
// by "key=value" (the value as literal text); when no line does, "key=value" is appended on a
// line of its own (a line break is added first unless the text is empty or already ends with
// one). No final line break is added. When the file does not exist nothing is done and false
// is returned. Throws EnvValueError for a key that is empty or holds '=', white space or a
// control character, or a value holding a line break or NUL (the file is left untouched);
// std::filesystem::filesystem_error when the file cannot be read or replaced. Blocking: callers
// on the event loop hand it to the blocking-work pool.
bool write_env_value(const std::filesystem::path& path, std::string_view key,
                     std::string_view value);

// Several pairs in one replacement of the file, as write_env_value sets each, in order: the file
// holds all of them or, on any failure, none (it is left as it was).
bool write_env_values(const std::filesystem::path& path, const std::vector<EnvEntry>& pairs);

// Removes the temporary copies that a write interrupted by a kill leaves beside the env file
// (".<name>.XXXXXX"); returns how many. Blocking.
int remove_stale_env_copies(const std::filesystem::path& path);

// The same into the settings' env file (Settings::env_file_path of the process-wide settings).
bool persist_env_value(std::string_view key, std::string_view value);

}  // namespace vexo::config
