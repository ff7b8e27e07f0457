/*
 * Takes the picture out of a multipart form and judges it in two steps. read_image_upload finds
 * the part and fills in a missing type or extension; check_image_upload then refuses other types
 * and oversized pictures. A caller needs both, in this order, before storing the bytes.
 */
#include "vexo/routers/image_upload.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cctype>

#include "net/multipart.h"
#include "text/text.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

[[noreturn]] void missing_file() {
  json::object entry;
  entry["type"] = "missing";
  entry["loc"] = json::array{"body", "file"};
  entry["msg"] = "Field required";
  entry["input"] = nullptr;
  throw net::HttpError(422, json::value(json::array{std::move(entry)}));
}

}  // namespace

std::string clean_extension(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "png";
  std::string ext;
  // "photo.JP-G" gives "jpg", and "photo." gives "png". The casts matter: isalnum and tolower are
  // undefined for negative char values.
  for (char c : filename.substr(dot + 1)) {
    if (std::isalnum(static_cast<unsigned char>(c)) && ext.size() < 10) {
      ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return ext.empty() ? "png" : ext;
}

ImageUpload read_image_upload(const net::Request& req) {
  const auto parts = net::parse_multipart(req.header("Content-Type").value_or(""), req.body);
  const auto* part = net::find_part(parts, "file");
  // A part without a file name is an ordinary text field and counts as missing.
  if (!part || !part->filename) missing_file();
  ImageUpload upload;
  upload.bytes = std::string(part->data);
  upload.content_type = part->content_type.empty() ? "image/png" : part->content_type;
  upload.extension = clean_extension(*part->filename);
  return upload;
}

void check_image_upload(const ImageUpload& upload) {
  // Position 0 limits the search to the start; "Image/PNG" passes too.
  if (halvo::text::ascii_lower(upload.content_type).rfind("image/", 0) != 0) {
    throw net::HttpError(400, "File must be an image");
  }
  if (upload.bytes.size() > kMaxImageBytes)
    throw net::HttpError(413, "Image too large (max 10 MB)");
}

}  // namespace vexo::routers
