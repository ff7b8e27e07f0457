// What every document tool shares: where outputs go and how they are named, the path lookup,
// the Document row, the preview link and marker, the size text, and the one writer of
// output files. An output is built into a synced temporary file in the target folder and then
// claimed under the first free name with a rename that never replaces a file, so two builds
// that run at once never take one name, and a failed build leaves nothing behind. Many outputs
// of one build (the parts of a split) are synced as one batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/blocking_job.h"
#include "vexo/tools/tool_context.h"

namespace vexo::skills {

// Letters and digits of any script, "_", "-" and white space kept; blanks trimmed and runs of
// white space made one "_"; "document" when nothing is left; then the extension (a leading
// "." added when it has none).
std::string sanitize_filename(std::string_view title, std::string_view extension);

// `path` when nothing is there, else the first free "{stem}-{n}{ext}" for n = 2, 3, …
std::filesystem::path deduplicate_filename(const std::filesystem::path& path);

// The output name in DOCUMENTS_DIR for a `filename` argument: used as given, with `extension`
// (".pdf") appended when it does not already end so (compared case-sensitively).
std::filesystem::path output_from_filename(std::string_view filename, std::string_view extension);

// The `output_path` argument (a relative one below DOCUMENTS_DIR), or `fallback` there.
std::filesystem::path output_path_arg(const boost::json::object& args, const std::string& fallback);

// resolve_document_path of the tools.
std::optional<std::filesystem::path> resolve_doc_path(std::string_view path);

// Adds one Document row (name, absolute path, type word), off the loop.
boost::asio::awaitable<void> register_document_in_db(std::string name, std::string file_path,
                                                     std::string doc_type);

// "http://localhost:{BACKEND_PORT}".
std::string get_backend_base_url();
// The preview link of a file in the documents folder; the name is percent-encoded as one path
// segment (letters, digits, "_", "-" and "." stay as they are).
std::string preview_link(std::string_view file_name);
// "\n🌐PREVIEW:{link}🌐".
std::string preview_marker(std::string_view file_name);

// `s` in upper case (ASCII letters).
std::string upper_ascii(std::string s);

// "0 B", "1023 B", "1.0 KB", … "1.0 TB".
std::string human_size(std::uintmax_t bytes);

// "Error: " and the sandbox's message when `path` is refused, else nothing.
std::optional<std::string> sandbox_refusal(const std::filesystem::path& path);

// Builds an output: `build` writes the file at the temporary path it is given; the file is
// synced and moved onto `wanted` or, when that name is taken meanwhile, the next free name
// (each checked against the sandbox). Returns the name it got. When `build` throws, the
// temporary file is removed and the exception passes on. Blocking.
std::filesystem::path write_output(const std::filesystem::path& wanted,
                                   const std::function<void(const std::filesystem::path& tmp)>& build);

// Builds several outputs as one: `build` writes file i at tmps[i]; then all are synced together
// (their writeback started at once, so the disk is waited on about once, not once per file),
// claimed in order as write_output claims one, and the folder synced once. Returns the names
// they got. When any step fails, the temporary files and the outputs already claimed are
// removed and the exception passes on. Blocking.
std::vector<std::filesystem::path> write_outputs(
    const std::vector<std::filesystem::path>& wanted,
    const std::function<void(const std::vector<std::filesystem::path>& tmps)>& build);

// A build run off the loop: the path it produced, or the failure's text, or a stop.
struct Built {
  std::filesystem::path path;
  std::string failure;  // empty on success
  bool stopped = false;
};
// Runs `job` through run_stoppable; what it throws becomes `failure` (logged as
// "{what} failed: {reason}").
boost::asio::awaitable<Built> build_off_loop(tools::ToolContext& ctx, std::string what,
                                             std::function<std::filesystem::path(const tools::JobStop&)> job);

// The JSON array a `source_file` argument holds (a plain path, checked against the sandbox),
// or the answer that refuses it: not found, unreadable, not JSON, not an array of `what`
// objects.
struct SourceArray {
  boost::json::array items;
  std::string error;  // empty on success
};
SourceArray read_source_array(const std::string& source_file, std::string_view what);

// What every edit tool checks first: `path` and a non-empty `operations` given, the file
// found, inside the sandbox, with the `extension` (".xlsx"; any case); else the answer.
struct EditTarget {
  std::filesystem::path file;
  boost::json::array ops;
  std::string error;  // empty on success
};
EditTarget edit_target(const boost::json::object& args, std::string_view extension);

// The edit tools' summaries: each operation applied in order (one that is not an object is
// an unknown operation), joined by "; ". What `apply` throws passes on.
std::string apply_operations(const boost::json::array& ops,
                             const std::function<std::string(const boost::json::object&)>& apply);

// Creates DOCUMENTS_DIR with its parents; its path.
std::filesystem::path documents_dir();

}  // namespace vexo::skills
