// multipart/form-data request bodies (RFC 7578): the fields and files of an HTML form upload.
// No Beast in here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace net {

struct MultipartPart {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // set for a file (it may be empty)
  std::string content_type;             // of the part; empty when not given
  Headers headers;                      // all of the part's header fields
  std::string_view data;                // the content; points into the parsed body
};

struct MultipartLimits {
  std::size_t max_parts = 64;
  std::size_t max_part_header_bytes = 16u << 10;
};

// The boundary parameter of a multipart/form-data content type; nothing when the type is
// another one or has no valid boundary (1 to 70 characters).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Splits a multipart/form-data body into its parts, in order. A body that is not such a body
// (wrong content type, missing boundary, missing final delimiter, a part without a
// Content-Disposition form-data name, more parts or longer part headers than the limits)
// throws HttpError 400 "There was an error parsing the body". The body's own size is bounded
// by the server's body limit.
std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body,
                                           const MultipartLimits& limits = {});

// The first part named `name`, or nullptr.
const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name);

}  // namespace net
