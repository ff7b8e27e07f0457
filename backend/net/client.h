// The outbound side: HTTP(S) requests with connection reuse, streamed bodies (SSE, NDJSON) and
// WebSocket over TLS. TLS verifies certificates against the system store and the host name.
#pragma once

#include "net/http.h"
#include "net/websocket.h"

namespace net {

// A piece of a request body sent from its source as the request goes out: bytes, or the
// content of a file read piece by piece (never held whole).
struct BodyPiece {
  std::string bytes;
  std::filesystem::path file;  // when set, this file's content instead of `bytes`
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;
  std::string body;
  // When not empty, the body is these pieces in order instead of `body`. Content-Length is
  // their size when the request starts; a file that is then shorter fails the request.
  std::vector<BodyPiece> body_pieces;
  std::chrono::milliseconds timeout{30'000};  // whole request, connect included
  std::size_t max_body_bytes = 64u << 20;
  int max_redirects = 0;  // redirects followed (GET/HEAD only)
  // When set (an IPv4 or IPv6 address as text), the connection goes to this address and the
  // URL's port without looking the host up, while Host, SNI and the certificate check still
  // use the URL's host. Such a request's kept connections are pooled apart, by the address
  // too (never shared with requests that look the host up), and it follows no redirect: a
  // caller that checked the address follows them itself.
  std::string connect_address;
};

struct ClientResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase, as the server sent it
  Headers headers;
  std::string body;
  // Parses the body as JSON; throws std::runtime_error when it is not.
  json::value json() const;
  bool ok() const { return status >= 200 && status < 300; }
};

// A transport failure: DNS, connect, TLS, time-out, a malformed answer. Its message names the
// method and scheme://host:port and says what failed ("timed out after 30000 ms", "certificate
// verify failed", …); it never holds header values, bodies, nor the URL's path or query (they
// may carry tokens).
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  bool timed_out = false;
};

// Called with each piece of a streamed body as it arrives; return false to stop reading.
using ChunkSink = std::function<awaitable<bool>(std::string_view)>;
// Called with a streamed answer's status and headers (its body empty) once they are read,
// before its first piece.
using HeadSink = std::function<void(const ClientResponse&)>;

// Use from the event loop's thread. Idle keep-alive connections are kept per scheme/host/port
// (a few per host, bounded in all) on the executor of the coroutine that opened them; a pooled
// connection that fails before any answer byte is retried once on a new one for idempotent
// methods (GET, HEAD, PUT, DELETE, OPTIONS, TRACE).
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Throws ClientError.
  awaitable<ClientResponse> fetch(ClientRequest req);
  // Sends the request and hands the body to `sink` piece by piece as it arrives (the returned
  // response has status and headers, and for non-2xx answers the whole body, not streamed).
  // `req.timeout` bounds everything up to the answer's header; then `idle_timeout` bounds the
  // wait for each next piece. A streamed body has no size limit (nothing is kept); a non-2xx
  // body is held to `req.max_body_bytes`. `on_head`, when given, sees a streamed answer's head
  // before its body. Throws ClientError.
  awaitable<ClientResponse> fetch_stream(
      ClientRequest req, ChunkSink sink,
      std::chrono::milliseconds idle_timeout = std::chrono::seconds(120), HeadSink on_head = {});
  // Drops idle pooled connections.
  void close_idle();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide client (keeps connections per scheme/host/port).
HttpClient& http_client();

// One parsed server-sent event.
struct SseEvent {
  std::string event;  // empty = "message"
  std::string data;   // data lines joined with "\n"
  std::string id;
};

// Incremental SSE parser: feed it body pieces, it yields complete events. Lines end with LF,
// CRLF or CR; `:` lines are comments; `id` carries over to the events that follow; an event
// with no `data` line is not dispatched; an unfinished event at the end is never yielded.
class SseParser {
 public:
  std::vector<SseEvent> feed(std::string_view chunk);

 private:
  void line(std::string_view line, std::vector<SseEvent>& out);

  std::string buffer_;  // the unfinished line
  SseEvent current_;
  bool has_data_ = false;
  bool skip_lf_ = false;  // the last piece ended in CR: a leading LF belongs to it
  bool started_ = false;  // a byte-order mark is dropped only at the very start
};

struct WsConnectOptions {
  Headers headers;
  std::chrono::milliseconds timeout{15'000};  // connect + TLS + handshake
  std::size_t max_message_bytes = 16u << 20;
  std::chrono::milliseconds write_timeout{10'000};
  std::size_t send_queue = 1024;
  // When set, a ping goes out every `ping_interval`, and a connection whose pong has not come
  // within `pong_timeout` of its ping is dropped (reads end with nullopt). Pongs are seen while
  // a read is in progress, so a keep-alive connection needs a task that reads.
  std::optional<std::chrono::milliseconds> ping_interval;
  std::chrono::milliseconds pong_timeout{30'000};
};

// Opens a WebSocket (ws:// or wss://). Throws ClientError; a refused handshake's message holds
// the status ("handshake refused: 401").
awaitable<WebSocketPtr> ws_connect(std::string url, WsConnectOptions opts = {});

}  // namespace net
