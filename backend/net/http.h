// What request handlers see of HTTP: requests, responses, errors. No Beast in here, so routers
// and product code stay cheap to compile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

namespace asio = boost::asio;
namespace json = boost::json;
template <class T>
using awaitable = asio::awaitable<T>;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  std::optional<std::string_view> get(std::string_view name) const;  // first field of that name
  bool has(std::string_view name) const { return get(name).has_value(); }
  void set(std::string name, std::string value);  // replaces every field of that name
  void add(std::string name, std::string value);  // appends
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A request body the server kept on disk (routes that take large uploads). The file is removed
// with the last reference.
struct BodyFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();
};

struct Request {
  std::string method;    // upper case: "GET", "POST", …
  unsigned version = 11;  // HTTP/1.0 is 10, HTTP/1.1 is 11
  std::string target;    // the raw request target: "/media/a%20b.mp3?x=1"
  std::string raw_path;  // the path part of the target, still percent-encoded
  std::string path;      // the path, percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  std::shared_ptr<const BodyFile> body_file;  // set instead of `body` for a route that takes it
  std::map<std::string, std::string, std::less<>> path_params;  // filled by the router
  std::string remote_address;                                    // "127.0.0.1"
  bool is_websocket_upgrade = false;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // First value of a query key, if present (an empty value is present and empty).
  std::optional<std::string> query_param(std::string_view key) const;
  // A `{name}` segment of the matched route; empty when the route has none.
  std::string path_param(std::string_view name) const;
  // The body as JSON. A malformed body throws HttpError 422 with a FastAPI-style `detail` list
  // (type "json_invalid"); an empty one the same with type "missing", loc ["body"].
  json::value json() const;
};

// Writes the body of a streamed response (chunked transfer encoding). `write` returns false
// once the peer has gone away; the producer should then stop.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual awaitable<bool> write(std::string_view chunk) = 0;
  // Completes once the peer has closed the connection, so that a producer waiting for
  // something to write can stop without writing first; never while the peer is only silent.
  // Cancellable (race it with the wait: `co_await (next() || w.peer_gone())`). The default
  // never completes.
  virtual awaitable<void> peer_gone();
};

using StreamProducer = std::function<awaitable<void>(StreamWriter&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<std::filesystem::path> file;  // when set, the body is this file's content
  // When set, the body is streamed: in chunks, or, when the handler set Content-Length (digits
  // only), as exactly that many bytes; a producer that writes more or fewer ends the connection.
  StreamProducer stream;

  static Response json(const json::value& v, int status = 200);
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  static Response redirect(std::string location, int status = 307);
  static Response empty(int status = 204);
  // {"detail": detail}
  static Response error(int status, std::string_view detail);
  static Response error(int status, const char* detail) {
    return error(status, std::string_view(detail));
  }
  static Response error(int status, const json::value& detail);
  // Server-sent events: content type text/event-stream, no caching.
  static Response sse(StreamProducer producer);
  // Streamed body of any content type (NDJSON, …).
  static Response streamed(StreamProducer producer, std::string content_type);
  // A file from disk; the content type is guessed from the extension when not given.
  static Response from_file(std::filesystem::path path, std::string content_type = {});
};

// Formats one server-sent event: "event: <e>\n" (when given) "data: <line>\n"… "\n".
std::string sse_event(std::string_view data, std::string_view event = {});

// Thrown by handlers for an expected failure; the frame answers {"detail": detail} with the
// status (and the extra headers). Like FastAPI's HTTPException.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail);
  HttpError(int status, const char* detail) : HttpError(status, std::string(detail)) {}
  HttpError(int status, json::value detail);
  int status() const { return status_; }
  const json::value& detail() const { return detail_; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_;
  json::value detail_;
  Headers headers_;
};

using Handler = std::function<awaitable<Response>(Request&)>;

// Reason phrase of a status code ("OK", "Not Found", …).
std::string_view status_reason(int status);
// Percent-decodes `in`; false when it holds a malformed escape. '+' is kept as it is.
bool percent_decode(std::string_view in, std::string& out);
// Sets `target`, `raw_path`, `path` and `query` of `req` from a request target. Query keys and
// values are decoded as a form's ('+' is a space; a malformed escape is kept as it is; empty
// items are skipped). Decoded bytes that are not UTF-8 become U+FFFD in `path` and `query`.
// False when the path does not start with '/' or holds a malformed escape.
bool parse_target(std::string_view target, Request& req);

}  // namespace net
