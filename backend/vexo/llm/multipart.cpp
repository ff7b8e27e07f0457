/*
 * Builds a multipart/form-data body in memory from a list of parts. encode_form settles on a
 * boundary first, since the boundary goes into both the content type and the body, then writes
 * each part as header lines, a blank line and its data, and ends with the closing delimiter. Names
 * and filenames pass through quote_param and content types lose their line breaks, so such a value
 * cannot start a header line of its own.
 */
#include "vexo/llm/multipart.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace vexo::llm {

namespace {

std::string random_boundary() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Stops here rather than going on with the zero-filled array as a boundary.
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

}  // namespace

EncodedForm encode_form(const std::vector<FormPart>& parts) {
  std::string boundary;
  bool clash = true;
  // Draws again while a part's data contains the boundary; with no parts the first draw stands.
  while (clash) {
    boundary = random_boundary();
    clash = false;
    for (const auto& p : parts) clash = clash || p.data.find(boundary) != std::string::npos;
  }
  EncodedForm out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& p : parts) {
    out.body += "--" + boundary + "\r\n";
    out.body += "Content-Disposition: form-data; name=" + quote_param(p.name);
    if (p.filename) out.body += "; filename=" + quote_param(*p.filename);
    out.body += "\r\n";
    if (!p.content_type.empty()) {
      std::string type = p.content_type;
      std::erase_if(type, [](char c) { return c == '\r' || c == '\n'; });
      out.body += "Content-Type: " + type + "\r\n";
    }
    out.body += "\r\n";
    out.body += p.data;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace vexo::llm
