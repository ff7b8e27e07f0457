/*
 * Turns loosely typed send metadata into a typed file for delivery, treating a missing or
 * non-string field as absent and rejecting a payload that does not decode.
 */
#include "vexo/channels/messaging/attachment.h"

#include <stdexcept>

#include "vexo/llm/pkce.h"

namespace vexo::messaging {

namespace {
std::string metadata_text(const boost::json::object& m, std::string_view key) {
  if (const auto* v = m.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}
}  // namespace

std::optional<Attachment> attachment_of(const boost::json::object& metadata) {
  const auto* data = metadata.if_contains("file_base64");
  if (!data || !data->is_string()) return std::nullopt;
  auto bytes = llm::base64_decode(std::string_view(data->as_string()));
  if (!bytes) throw std::invalid_argument("file_base64 is not Base64");
  Attachment a;
  a.bytes = std::move(*bytes);
  a.filename = metadata_text(metadata, "filename");
  // An empty string gets the same default as a missing key, since metadata_text returns empty for
  // both.
  if (a.filename.empty()) a.filename = "file";
  a.mimetype = metadata_text(metadata, "mimetype");
  if (a.mimetype.empty()) a.mimetype = "application/octet-stream";
  return a;
}

}  // namespace vexo::messaging
