/*
 * Builds multipart/form-data bodies, either whole in memory or as a list of pieces with a file
 * from disk in the middle. Both encoders draw a boundary from random_boundary and write every
 * part's head through part_head, which quotes names and keeps line breaks out of header values.
 */
#include "net/form_data.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace net {

namespace {

// Nine fixed characters and 16 random bytes as two hex digits each, 41 characters in all.
std::string random_boundary() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "----halvo";
  for (auto c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// A quoted header parameter value, as browsers write it: a double quote as %22, line breaks as
// blanks.
std::string quote_param(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The delimiter and header fields of a part, up to its data.
std::string part_head(const std::string& boundary, const FormPart& p) {
  std::string out = "--" + boundary + "\r\n";
  out += "Content-Disposition: form-data; name=" + quote_param(p.name);
  if (p.filename) out += "; filename=" + quote_param(*p.filename);
  out += "\r\n";
  if (!p.content_type.empty()) {
    std::string type = p.content_type;
    // The type is written unquoted, so a line break left in it would start a new header field.
    std::erase_if(type, [](char c) { return c == '\r' || c == '\n'; });
    out += "Content-Type: " + type + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

StreamedForm encode_file_form(const FormPart& part, const std::filesystem::path& file,
                              const std::vector<FormPart>& fields) {
  const std::string boundary = random_boundary();
  StreamedForm out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  std::string head;
  for (const auto& f : fields) head += part_head(boundary, f) + f.data + "\r\n";
  out.pieces.push_back({head + part_head(boundary, part), {}});
  // Only the path is stored; the file is not opened here.
  out.pieces.push_back({{}, file});
  // The leading line break ends the file's data, and the closing "--" marks the end of the form.
  out.pieces.push_back({"\r\n--" + boundary + "--\r\n", {}});
  return out;
}

EncodedForm encode_form(const std::vector<FormPart>& parts) {
  std::string boundary;
  bool clash = true;
  // Draws again until no part's data contains the boundary, since a match would end that part
  // early.
  while (clash) {
    boundary = random_boundary();
    clash = false;
    for (const auto& p : parts) clash = clash || p.data.find(boundary) != std::string::npos;
  }
  EncodedForm out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& p : parts) {
    out.body += part_head(boundary, p);
    out.body += p.data;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace net
