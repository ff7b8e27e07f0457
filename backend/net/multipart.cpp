/*
 * Parses a form upload held wholly in memory. One parameter parser serves both the request's
 * content type, which yields the boundary, and each part's Content-Disposition, which yields the
 * names. The main loop then walks the body with a single offset, from delimiter to headers to data
 * to the next delimiter, and returns only at the closing one. Names and headers are copied out,
 * while part data stays a view into the body, so the body must outlive the parts. Malformed input
 * leaves through one shared 400 error.
 */
#include "net/multipart.h"

#include <algorithm>
#include "text/text.h"

namespace net {

namespace {

constexpr const char* kParseError = "There was an error parsing the body";

[[noreturn]] void bad() { throw HttpError(400, kParseError); }

struct Param {
  std::string name;  // lower case
  std::string value;
};

// `value; a=b; c="d \" e"` → the value and its parameters. Quoted strings may hold ';' and
// backslash escapes.
std::string parse_params(std::string_view header, std::vector<Param>& params) {
  // Without a ';' the position is npos: the whole header becomes the value and the loop is
  // skipped.
  std::size_t i = header.find(';');
  std::string head(halvo::text::trim(header.substr(0, i), halvo::text::kBlanks));
  // At the top of each round `i` stands on a ';', because both value branches and the name scan
  // stop there or at the end.
  while (i != std::string_view::npos && i < header.size()) {
    ++i;  // past ';'
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    const std::size_t name_start = i;
    while (i < header.size() && header[i] != '=' && header[i] != ';') ++i;
    std::string name = halvo::text::ascii_lower(
        halvo::text::trim(header.substr(name_start, i - name_start), halvo::text::kBlanks));
    std::string value;
    if (i < header.size() && header[i] == '=') {
      ++i;
      while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
      if (i < header.size() && header[i] == '"') {
        ++i;
        bool closed = false;
        while (i < header.size()) {
          char c = header[i++];
          // A backslash makes the next character literal, so \" does not close the string. As the
          // last character it is kept, and the missing quote is then rejected below.
          if (c == '\\' && i < header.size()) {
            value += header[i++];
          } else if (c == '"') {
            closed = true;
            break;
          } else {
            value += c;
          }
        }
        if (!closed) bad();
        while (i < header.size() && header[i] != ';') ++i;
      } else {
        const std::size_t v_start = i;
        while (i < header.size() && header[i] != ';') ++i;
        value = std::string(
            halvo::text::trim(header.substr(v_start, i - v_start), halvo::text::kBlanks));
      }
    }
    // Stray separators such as "a;;b=c" give an empty name and are dropped; a name without '=' is
    // stored with an empty value.
    if (!name.empty()) params.push_back({std::move(name), std::move(value)});
  }
  return head;
}

// The first match wins when a parameter is repeated. `name` must be lower case, as the stored
// names are. The pointer is valid only while the vector is unchanged.
const Param* find_param(const std::vector<Param>& params, std::string_view name) {
  auto it =
      std::find_if(params.begin(), params.end(), [&](const Param& p) { return p.name == name; });
  return it == params.end() ? nullptr : &*it;
}

// RFC 5987 ext-value: charset'language'percent-encoded.
std::optional<std::string> decode_ext_value(std::string_view v) {
  // In UTF-8''%C3%A9.zip the quotes sit at 5 and 6: the charset is what precedes the first, the
  // data what follows the second, and the language between them is ignored.
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = halvo::text::ascii_lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii" && charset != "iso-8859-1") return std::nullopt;
  std::string out;
  if (!percent_decode(v.substr(q2 + 1), out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::vector<Param> params;
  if (halvo::text::ascii_lower(parse_params(content_type, params)) != "multipart/form-data")
    return std::nullopt;
  const Param* b = find_param(params, "boundary");
  if (!b || b->value.empty() || b->value.size() > 70) return std::nullopt;
  return b->value;
}

std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body,
                                           const MultipartLimits& limits) {
  const auto boundary = multipart_boundary(content_type);
  if (!boundary) bad();
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, so searching for both together
  // keeps it out of the part's data.
  const std::string inner = "\r\n" + delimiter;

  // The first delimiter starts the body or follows the preamble's line break.
  std::size_t pos;
  // From here on `pos` moves only past bytes already matched, so it never exceeds body.size() and
  // the substr calls below cannot throw out_of_range.
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    pos = body.find(inner);
    if (pos == std::string_view::npos) bad();
    pos += inner.size();
  }

  std::vector<MultipartPart> parts;
  while (true) {
    // After a delimiter: "--" ends the body; otherwise optional blanks and CRLF.
    if (body.substr(pos, 2) == "--") return parts;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") bad();
    pos += 2;
    // Tested after the closing "--" has been ruled out, so a body with exactly max_parts parts
    // passes.
    if (parts.size() >= limits.max_parts) bad();

    const auto head_end = body.find("\r\n\r\n", pos);
    // A blank line straight after the delimiter means no headers. It has to take precedence over
    // `head_end`, which may have found a later blank line inside the data.
    const bool no_headers = body.substr(pos, 2) == "\r\n";
    if (!no_headers && (head_end == std::string_view::npos)) bad();
    const std::size_t headers_len = no_headers ? 0 : head_end - pos;
    if (headers_len > limits.max_part_header_bytes) bad();

    MultipartPart part;
    std::string_view head = body.substr(pos, headers_len);
    // `head` stops before the final CRLF, so the last line has no line break and is taken whole.
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) bad();
      part.headers.add(
          std::string(halvo::text::trim(line.substr(0, colon), halvo::text::kBlanks)),
          std::string(halvo::text::trim(line.substr(colon + 1), halvo::text::kBlanks)));
    }
    pos += no_headers ? 2 : headers_len + 4;

    const auto disposition = part.headers.get("Content-Disposition");
    if (!disposition) bad();
    std::vector<Param> params;
    if (halvo::text::ascii_lower(parse_params(*disposition, params)) != "form-data") bad();
    const Param* name = find_param(params, "name");
    if (!name) bad();
    part.name = name->value;
    // The extended form takes precedence over the plain one; if it cannot be decoded, `filename`
    // is still unset and the plain parameter is used.
    if (const Param* ext = find_param(params, "filename*")) {
      part.filename = decode_ext_value(ext->value);
    }
    if (!part.filename) {
      if (const Param* fn = find_param(params, "filename")) part.filename = fn->value;
    }
    if (auto ct = part.headers.get("Content-Type")) part.content_type = std::string(*ct);

    // For empty content the delimiter's CRLF comes directly after the headers' blank line, so
    // `data_end` equals `pos`.
    const auto data_end = body.find(inner, pos);
    if (data_end == std::string_view::npos) bad();
    part.data = body.substr(pos, data_end - pos);
    parts.push_back(std::move(part));
    pos = data_end + inner.size();
  }
}

const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name) {
  auto it = std::find_if(parts.begin(), parts.end(),
                         [&](const MultipartPart& p) { return p.name == name; });
  return it == parts.end() ? nullptr : &*it;
}

}  // namespace net
