/*
 * Takes request targets apart, looks up headers and parameters, and builds the responses and
 * errors the server answers with. parse_target splits the target before it decodes anything, using
 * the strict percent_decode for the path and the lenient decode_query_component for the query. The
 * Response factories build on one another: html on text, sse on streamed, and both error forms on
 * json, so that every error body has the same shape. Nothing here keeps state between calls.
 */
#include "net/http.h"
#include "net/content_types.h"

#include "net/validate.h"

#include <boost/beast/core/string.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include "text/text.h"

namespace net {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test for the negative value
// before they combine two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component as a form does: '+' is a space, malformed escapes stay as they are.
std::string decode_query_component(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
               hex_value(in[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The index then skips the two digits.
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Repaired only once all bytes are joined, because one character may span several escapes:
  // "%C3%A9" is a single letter.
  return halvo::text::repair_utf8(out);
}

// Content types by file extension (lower case), as browsers expect them.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".map", "application/json"},
    {".md", "text/markdown"},
    {".mjs", "text/javascript"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/opus"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
    {".wav", "audio/x-wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml"},
    {".zip", "application/zip"},
};

}  // namespace

std::optional<std::string> known_content_type(const std::filesystem::path& path) {
  // The table is in lower case, so "Photo.JPG" is looked up as ".jpg". Only the last extension
  // counts: "a.tar.gz" is found as ".gz".
  const std::string ext = halvo::text::ascii_lower(path.extension().string());
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return std::string(type);
  }
  return std::nullopt;
}

std::string guess_content_type(const std::filesystem::path& path) {
  auto t = known_content_type(path);
  if (!t) return "application/octet-stream";
  // Applies to the text/ types only: "notes.md" becomes "text/markdown; charset=utf-8", while JSON
  // and SVG keep their bare type.
  if (t->starts_with("text/")) *t += "; charset=utf-8";
  return *t;
}

// ---- Headers

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // The first field of that name wins. The view points into the stored value, so it must not be
  // used after the headers change.
  for (const auto& [n, v] : items_)
    if (boost::beast::iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  // Has to come before the name is moved from. It drops every field of that name in any case, so
  // exactly one remains, at the end of the list.
  remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

// Keeps fields of the same name that are already there, unlike set.
void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return boost::beast::iequals(item.first, name); });
}

// ---- Request

std::optional<std::string> Request::query_param(std::string_view key) const {
  // Keys compare exactly, unlike header names, and the first match wins. A key given without a
  // value yields an empty string, not nothing.
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

// A missing parameter and an empty one look the same to the caller.
std::string Request::path_param(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

// Parses the body anew at each call, so callers that need the value several times should keep it.
json::value Request::json() const { return parse_json_body(body); }

// "/a%20b?x=1&y#z" gives raw_path "/a%20b", path "/a b" and the query pairs x = "1" and y = "". On
// false some fields of req have already been overwritten, so req must not be used as a parsed
// request then.
bool parse_target(std::string_view target, Request& req) {
  req.target = std::string(target);
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  auto hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  if (path.empty() || path.front() != '/') return false;
  req.raw_path = std::string(path);
  // percent_decode appends, so a path left from earlier use has to go first.
  req.path.clear();
  // Decoded after the split at '?', so that an escaped "%3F" stays part of the path.
  if (!percent_decode(path, req.path)) return false;
  req.path = halvo::text::repair_utf8(req.path);
  req.query.clear();
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // Moves on before the empty item is skipped; otherwise "a=1&&b=2" would loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    // Split at the first '=' and before decoding: "a=b=c" gives the value "b=c", and an escaped
    // "%3D" never separates.
    auto eq = item.find('=');
    std::string_view k = item.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    req.query.emplace_back(decode_query_component(k), decode_query_component(v));
  }
  return true;
}

// ---- Response

Response Response::json(const json::value& v, int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = json::serialize(v);
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.set("Location", std::move(location));
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::error(int status, std::string_view detail) {
  // The explicit json::value selects the other overload, which builds the body.
  return error(status, json::value(json::string(detail)));
}

// The body is an object with the single member "detail", whose value may be any JSON.
Response Response::error(int status, const json::value& detail) {
  return json(json::object{{"detail", detail}}, status);
}

Response Response::sse(StreamProducer producer) {
  Response r = streamed(std::move(producer), "text/event-stream; charset=utf-8");
  r.headers.set("Cache-Control", "no-cache");
  // Tells nginx not to buffer the answer, so that events reach the client as they are sent.
  r.headers.set("X-Accel-Buffering", "no");
  return r;
}

// The status stays at Response's default and body stays empty; the content is left to the
// producer.
Response Response::streamed(StreamProducer producer, std::string content_type) {
  Response r;
  r.headers.set("Content-Type", std::move(content_type));
  r.stream = std::move(producer);
  return r;
}

Response Response::from_file(std::filesystem::path path, std::string content_type) {
  Response r;
  // The type is guessed before path is moved from below. The file is not opened here, so a missing
  // one goes unnoticed at this point.
  r.headers.set("Content-Type", content_type.empty() ? guess_content_type(path) : content_type);
  r.file = std::move(path);
  return r;
}

// The data "a\r\nb" with the event "x" gives "event: x\ndata: a\ndata: b\n\n".
std::string sse_event(std::string_view data, std::string_view event) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // One data line per line of the payload; CR, LF and CRLF all end a line.
  std::size_t start = 0;
  // Runs one step past the end, so that a last line without a line break is written too and empty
  // data still gives one data line.
  for (std::size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\n' || data[i] == '\r') {
      out += "data: ";
      out += data.substr(start, i - start);
      out += '\n';
      // Steps over the LF of a CRLF, which would otherwise count as a second, empty line.
      if (i < data.size() && data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // The blank line ends the event; a client does not dispatch it before that.
  out += '\n';
  return out;
}

// ---- HttpError

namespace {
// A plain string becomes the exception's message without JSON quotes; any other value is
// serialized.
std::string detail_text(const json::value& detail) {
  if (detail.is_string()) return std::string(detail.get_string());
  return json::serialize(detail);
}
}  // namespace

HttpError::HttpError(int status, std::string detail)
    : std::runtime_error(detail), status_(status), detail_(json::string(detail)) {}

// The base class is initialized before the members, so detail_text still reads detail before it is
// moved from.
HttpError::HttpError(int status, json::value detail)
    : std::runtime_error(detail_text(detail)), status_(status), detail_(std::move(detail)) {}

// ---- helpers

std::string_view status_reason(int status) {
  // The views point to string literals and stay valid. A code not listed gives an empty reason,
  // which callers must expect.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a Teapot";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Appends to out and leaves '+' alone, as it means a space only in queries. When it returns false,
// out holds what was decoded up to the malformed escape.
bool percent_decode(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two characters must follow the '%': "%41" passes, "%4" does not.
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]);
    int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace net

namespace net {

BodyFile::~BodyFile() {
  std::error_code ec;
  // An empty path means there is no file to delete. The overload with an error code is used
  // because a destructor must not throw; a failed removal is ignored.
  if (!path.empty()) std::filesystem::remove(path, ec);
}

}  // namespace net
