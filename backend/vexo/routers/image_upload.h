// The picture of a multipart upload (the form field `file`), checked before it is stored: an
// image type, a cleaned file extension, a bounded size.
#pragma once

#include <cstddef>
#include <string>

#include "net/http.h"

namespace vexo::routers {

inline constexpr std::size_t kMaxImageBytes = 10u << 20;

struct ImageUpload {
  std::string bytes;
  std::string content_type;  // the upload's, else "image/png"
  std::string extension;     // after the file name's last ".", lower case, letters and digits
};

// The form's `file`. HttpError 400 when the body is not a multipart form, 422 (FastAPI-style
// detail) when it has no file part `file`.
ImageUpload read_image_upload(const net::Request& req);
// HttpError 400 "File must be an image" for a type other than image/*, 413 "Image too large
// (max 10 MB)" above the bound.
void check_image_upload(const ImageUpload& upload);

// The extension after the last "." of `filename`, lower-cased, letters and digits only, at most
// ten characters; "png" when nothing is left.
std::string clean_extension(std::string_view filename);

}  // namespace vexo::routers
