// read_document and read_image: Word, PDF and Excel files as text, image files into the model's
// view; and the path resolution the document tools share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/tool_context.h"

namespace vexo::tools {

inline constexpr std::uintmax_t kMaxImageBytes = 20u << 20;

// The first existing file of: the text as a path; DOCUMENTS_DIR joined with it; in
// KB_UPLOADS_DIR, a text without "." as an upload id matching exactly one "<id>.<ext>" file, or
// a text with "." joined to the folder. Nothing when none exists.
std::optional<std::filesystem::path> resolve_document_path(std::string_view path);

// The path as given, then its variants with straight and curly quotes swapped pair by pair,
// then in Unicode forms NFC and NFD: the first that exists.
std::optional<std::filesystem::path> resolve_unicode_path(std::string_view path);

// Arguments `path`, `max_chars` (15000), `sheet_name`, `ocr` (false).
boost::asio::awaitable<std::string> handle_read_document(ToolContext& ctx,
                                                         const boost::json::object& args);
// Argument `path`.
boost::asio::awaitable<std::string> handle_read_image(ToolContext& ctx,
                                                      const boost::json::object& args);

}  // namespace vexo::tools
