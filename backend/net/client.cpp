/*
 * Sends HTTP/1.1 requests as coroutines over plain or TLS connections and keeps reusable
 * connections in a pool. A request enters run, which parses the URL into an Endpoint for each
 * redirect hop. For each hop send takes a pooled connection or opens a new one, and exchange
 * writes the request and reads the answer on it. The pool key built from scheme, host and port
 * decides which connections may be shared and whether a redirect leaves its origin. One deadline
 * covers all hops until a streamed body starts, when an idle timeout replaces it. The pool takes
 * no lock, so calls on one client must not run in parallel threads.
 */
#include "net/client.h"

#include "net/client_internal.h"
#include "net/file_ptr.h"
#include "net/use_tuple.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <vector>

namespace net {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using boost::system::error_code;
using detail::Connection;
using detail::ConnStream;
using detail::Endpoint;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Counted per pool key, so http and https connections to the same host each have their own
// allowance.
constexpr std::size_t kMaxIdlePerHost = 4;
// Counted over all keys; going past it closes the connection that has been idle longest.
constexpr std::size_t kMaxIdleTotal = 32;
// A body is handed on in pieces of at most this size, one per read from the socket.
constexpr std::size_t kPieceSize = 64 * 1024;
// Room the connection's read buffer keeps for an answer's body: Beast reads from the socket only
// as much as the buffer has room for (at least 512 bytes), and the buffer grown for the head
// alone would read a long body a kilobyte at a time, a trip through the loop each.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
constexpr std::size_t kFilePieceSize = 64 * 1024;

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// Repeating one of these has the same effect as sending it once, which lets exchange report a
// stale connection for a retry. The comparison is case-sensitive, so "get" does not count.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// Other 3xx answers, such as 304, are returned to the caller as they are.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An idle keep-alive connection is usable only while the peer has neither closed it nor sent
// anything (a TLS close_notify, stray bytes).
bool looks_alive(Connection& c) {
  auto& sock = c.lowest().socket();
  // Bytes left in the buffer would be taken for the start of the next answer.
  if (!sock.is_open() || c.buffer.size() != 0) return false;
  char byte;
  // MSG_PEEK leaves the data in place and MSG_DONTWAIT returns at once. A result of 0 means the
  // peer closed, 1 means unrequested data; only a would-block error means open and quiet.
  ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared pieces.

namespace detail {

Endpoint parse_endpoint(std::string_view url, bool websocket) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) throw ClientError("invalid URL");
  urls::url_view u = *parsed;
  Endpoint ep;
  std::string_view default_port;
  std::string scheme;
  switch (u.scheme_id()) {
    case urls::scheme::http:
      scheme = "http", default_port = "80";
      break;
    case urls::scheme::https:
      scheme = "https", default_port = "443", ep.tls = true;
      break;
    case urls::scheme::ws:
      scheme = "ws", default_port = "80";
      break;
    case urls::scheme::wss:
      scheme = "wss", default_port = "443", ep.tls = true;
      break;
    // Leaves scheme empty, so the check below rejects the URL.
    default:
      break;
  }
  bool wanted =
      websocket ? (scheme == "ws" || scheme == "wss") : (scheme == "http" || scheme == "https");
  if (!wanted) throw ClientError("unsupported URL scheme \"" + std::string(u.scheme()) + "\"");
  if (!u.has_authority() || u.encoded_host().empty()) throw ClientError("URL has no host");
  // Gives an IPv6 host without its brackets, as name lookup and certificate checks expect it; the
  // pool key puts them back.
  ep.host = u.host_address();
  ep.host_is_address =
      u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(default_port);
  ep.host_header = std::string(u.encoded_host_and_port());
  std::string path(u.encoded_path());
  // The request line needs a path even when the URL has none.
  if (path.empty()) path = "/";
  ep.target = path;
  if (u.has_query()) {
    ep.target += '?';
    ep.target += u.encoded_query();
  }
  ep.where = scheme + "://" + ep.host_header;
  std::string bracketed = u.host_type() == urls::host_type::ipv6 ? "[" + ep.host + "]" : ep.host;
  ep.pool_key = scheme + "://" + bracketed + ":" + ep.port;
  return ep;
}

ssl::context& tls_context() {
  // Never destroyed: connections may outlive any static that would own it.
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    // This checks the certificate chain only. That the certificate belongs to the host is checked
    // per connection, by the callback set in open_connection.
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

ClientError client_error(std::string_view what, const Endpoint& ep, std::string_view detail,
                         bool timed_out) {
  std::string text(what);
  text += ' ';
  text += ep.where;
  text += ": ";
  text += detail;
  ClientError e(text);
  e.timed_out = timed_out;
  return e;
}

// Looks up the host, connects and, for TLS, does the handshake, throwing ClientError on failure.
// The deadline is an absolute time shared with the rest of the request; timeout is used only for
// the message text.
awaitable<std::unique_ptr<Connection>> open_connection(const Endpoint& ep,
                                                       steady::time_point deadline,
                                                       std::chrono::milliseconds timeout,
                                                       std::string_view what) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> results;
  // A given address replaces the lookup only: ep.host is still the name sent to and verified
  // against the TLS server.
  if (!ep.connect_address.empty()) {
    error_code aec;
    const auto address = asio::ip::make_address(ep.connect_address, aec);
    // strtoul gives 0 for text that is not a number, which the next check rejects together with
    // values above 65535.
    const unsigned long port = std::strtoul(ep.port.c_str(), nullptr, 10);
    if (aec || port == 0 || port > 65535) throw client_error(what, ep, "invalid connect address");
    results.emplace_back(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, found] = co_await resolver.async_resolve(ep.host, ep.port, detail::use_tuple);
    if (rec == asio::error::operation_aborted) throw client_error(what, ep, "cancelled");
    if (rec) throw client_error(what, ep, "cannot resolve host: " + rec.message());
    for (const auto& entry : found) results.push_back(entry.endpoint());
  }
  // The stream's timer does not cover the name lookup, so the time that took is checked here.
  if (steady::now() >= deadline)
    throw client_error(what, ep, "timed out after " + ms_text(timeout), true);

  auto conn = std::make_unique<Connection>();
  conn->key = ep.pool_key;
  if (ep.tls) {
    conn->tls.emplace(ex, tls_context());
  } else {
    conn->plain.emplace(ex);
  }
  // Separates a run-out timer and a cancellation from real network errors, so that callers can
  // rely on timed_out.
  auto fail = [&](std::string_view doing, error_code ec) {
    if (ec == beast::error::timeout)
      return client_error(what, ep, "timed out after " + ms_text(timeout), true);
    if (ec == asio::error::operation_aborted) return client_error(what, ep, "cancelled");
    return client_error(what, ep, std::string(doing) + ": " + ec.message());
  };
  // An absolute time set once, so the connect and the handshake share what is left of it.
  conn->lowest().expires_at(deadline);
  // Tries the addresses in order until one accepts.
  auto [cec, _] = co_await conn->lowest().async_connect(results, detail::use_tuple);
  if (cec) throw fail("connect failed", cec);
  // A request leaves in more than one write (Beast sends the header fields and the body
  // apart): without this the body waits for the peer's delayed acknowledgement of the head.
  error_code nec;
  // The error is ignored because without the option the connection still works, only slower.
  conn->lowest().socket().set_option(tcp::no_delay(true), nec);
  if (ep.tls) {
    // The server name extension carries host names only, so it is left out for a literal address.
    if (!ep.host_is_address &&
        !SSL_set_tlsext_host_name(conn->tls->native_handle(), ep.host.c_str())) {
      throw client_error(what, ep, "cannot set the TLS server name");
    }
    // Must be set before the handshake, during which the certificate is checked. It makes a valid
    // certificate for another host fail.
    conn->tls->set_verify_callback(ssl::host_name_verification(ep.host));
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, detail::use_tuple);
    if (hec) throw fail("TLS handshake failed", hec);
  }
  co_return conn;
}

// open_connection fills either plain or tls, so testing plain is enough to choose the layer.
void ConnStream::read(asio::mutable_buffer b, Handler h) {
  Done done{std::move(h), get_executor()};
  if (conn_.plain) {
    conn_.plain->async_read_some(b, std::move(done));
  } else {
    conn_.tls->async_read_some(b, std::move(done));
  }
}

// May send only part of the buffers; the Asio and Beast write operations that use the stream call
// again for the rest.
void ConnStream::write(const Gather& b, Handler h) {
  Done done{std::move(h), get_executor()};
  if (conn_.plain) {
    conn_.plain->async_write_some(b, std::move(done));
  } else {
    conn_.tls->async_write_some(b, std::move(done));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The pool.

struct HttpClient::Impl {
  // Each list is ordered by idle time, the oldest at the front and the newest at the back. Lists
  // that become empty in take or drop_oldest are erased.
  std::map<std::string, std::deque<std::unique_ptr<Connection>>, std::less<>> idle;
  // Must equal the sum of all list sizes, so each push or pop has to adjust it.
  std::size_t idle_total = 0;

  // Tries the newest connection first and closes dead ones on the way. With three idle and the
  // newest dead, that one is dropped, the second is returned and one stays. Null means that a new
  // connection is needed.
  std::unique_ptr<Connection> take(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    std::unique_ptr<Connection> found;
    while (!it->second.empty() && !found) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      --idle_total;
      if (looks_alive(*c)) found = std::move(c);
    }
    if (it->second.empty()) idle.erase(it);
    return found;
  }

  // Takes back a connection whose last answer was read to its end. When the key already has four,
  // the oldest of them is closed first.
  void put(std::unique_ptr<Connection> c) {
    // Removes the deadline or idle timeout left from the finished request.
    c->lowest().expires_never();
    c->idle_since = steady::now();
    auto& list = idle[c->key];
    if (list.size() >= kMaxIdlePerHost) {
      list.pop_front();
      --idle_total;
    }
    list.push_back(std::move(c));
    ++idle_total;
    while (idle_total > kMaxIdleTotal) drop_oldest();
  }

  // Comparing the front of each list is enough, because put appends in order of time and the front
  // is therefore the oldest of its list.
  void drop_oldest() {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (!it->second.empty() && (oldest == idle.end() || it->second.front()->idle_since <
                                                              oldest->second.front()->idle_since)) {
        oldest = it;
      }
    }
    if (oldest == idle.end()) return;
    oldest->second.pop_front();
    --idle_total;
    if (oldest->second.empty()) idle.erase(oldest);
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

// Closes only the connections waiting in the pool. One in use belongs to its running send and may
// still be put back afterwards.
void HttpClient::close_idle() {
  impl_->idle.clear();
  impl_->idle_total = 0;
}

HttpClient& http_client() {
  // Never destroyed: its sockets must not outlive the loop they belong to at exit.
  static HttpClient* client = new HttpClient;
  return *client;
}

// Parses anew on each call. An empty body is not valid JSON either and throws.
json::value ClientResponse::json() const {
  error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) throw std::runtime_error("response body is not valid JSON");
  return v;
}

// ---------------------------------------------------------------------------------------------
// One request over one connection.

namespace {

using Message = bhttp::request<bhttp::string_body>;

// What one hop needs. It holds references and pointers into the frames of run and its caller, so
// it must not outlive the loop pass that made it.
struct Call {
  const Endpoint& ep;
  const ClientRequest& req;
  steady::time_point deadline;
  const ChunkSink* sink;  // null: read the whole body
  const HeadSink* on_head;  // with `sink`, when set
  std::chrono::milliseconds idle_timeout;
  const std::vector<std::uint64_t>& piece_sizes;  // of req.body_pieces, taken at the start

  ClientError error(std::string_view detail, bool timed_out = false) const {
    return detail::client_error(req.method, ep, detail, timed_out);
  }
  // Turns an error code into a message. The order matters: specific codes come first, and what
  // remains of Beast's HTTP errors is treated as malformed.
  ClientError error(std::string_view doing, error_code ec, bool idle_phase = false) const {
    if (ec == beast::error::timeout) {
      // While a body is streamed the timer measures silence, not the whole request, so the text
      // names the other limit.
      return idle_phase ? error("no data for " + ms_text(idle_timeout), true)
                        : error("timed out after " + ms_text(req.timeout), true);
    }
    if (ec == asio::error::operation_aborted) return error("cancelled");
    if (ec == bhttp::error::body_limit) {
      return error("answer body exceeds " + std::to_string(req.max_body_bytes) + " bytes");
    }
    if (ec == bhttp::error::header_limit) {
      return error("answer header exceeds " + std::to_string(kHeaderLimit) + " bytes");
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      return error("the server closed the connection before the answer ended");
    }
    // Compares only the category, which all of Beast's HTTP errors share; bad_version is just one
    // way to get at it.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
      return error("malformed answer: " + ec.message());
    }
    return error(std::string(doing) + ": " + ec.message());
  }
};

// What came of one attempt.
struct Outcome {
  std::optional<ClientResponse> response;  // empty: a reused connection had gone stale
  bool keep = false;                       // the connection may serve another request
};

// The pieces of the body after its header, each file read while it is sent. A local file is
// read in small pieces, each a short wait.
awaitable<error_code> write_pieces(ConnStream& stream, const Call& call) {
  std::vector<char> buf;
  for (std::size_t i = 0; i < call.req.body_pieces.size(); ++i) {
    const BodyPiece& piece = call.req.body_pieces[i];
    if (piece.file.empty()) {
      auto [ec, n] =
          co_await asio::async_write(stream, asio::buffer(piece.bytes), detail::use_tuple);
      (void)n;
      if (ec) co_return ec;
      continue;
    }
    detail::FilePtr f(std::fopen(piece.file.c_str(), "rb"));
    if (!f) throw call.error(std::string("cannot read the body file: ") + std::strerror(errno));
    buf.resize(kFilePieceSize);
    // Sends exactly the size measured in run, since Content-Length has already announced it. A
    // file of 150000 bytes goes out as 65536, 65536 and 18928. Bytes appended to the file
    // meanwhile are not sent.
    for (std::uint64_t left = call.piece_sizes[i]; left > 0;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      const std::size_t got = std::fread(buf.data(), 1, want, f.get());
      // The announced length can no longer be met. Throwing also drops the connection, since only
      // a finished exchange returns it to the pool.
      if (got != want) throw call.error("the body file became shorter while it was sent");
      auto [ec, n] =
          co_await asio::async_write(stream, asio::buffer(buf.data(), got), detail::use_tuple);
      (void)n;
      if (ec) co_return ec;
      left -= got;
    }
  }
  co_return error_code{};
}

awaitable<error_code> write_request(ConnStream& stream, Message& msg, const Call& call) {
  if (call.req.body_pieces.empty()) {
    auto [ec, n] = co_await bhttp::async_write(stream, msg, detail::use_tuple);
    (void)n;
    co_return ec;
  }
  // Only the header is serialized from msg, whose own body stays empty; the pieces follow as raw
  // bytes matching the Content-Length from build_message.
  bhttp::request_serializer<bhttp::string_body> sr(msg);
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, detail::use_tuple);
  (void)n;
  if (ec) co_return ec;
  co_return co_await write_pieces(stream, call);
}

// Sends the request and reads its answer. An Outcome without a response asks send for a second try
// on a new connection; other failures are thrown.
awaitable<Outcome> exchange(Connection& conn, Message& msg, const Call& call, bool reused) {
  ConnStream stream(conn);
  // The server may close an idle connection just as it is picked up again. Only then, and only if
  // repeating is harmless, is a failure taken as staleness.
  const bool retryable = reused && is_idempotent(call.req.method);
  conn.lowest().expires_at(call.deadline);
  const error_code wec = co_await write_request(stream, msg, call);
  if (wec) {
    // After a timeout or a cancellation a second try would have no time left or would not be
    // wanted.
    if (retryable && wec != beast::error::timeout && wec != asio::error::operation_aborted) {
      co_return Outcome{};
    }
    throw call.error("sending the request failed", wec);
  }

  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  if (call.sink) {
    parser.body_limit(boost::none);  // streamed bodies are not kept; non-2xx ones are checked below
  } else {
    parser.body_limit(call.req.max_body_bytes);
  }
  // The answer to HEAD may carry a Content-Length with no body after it; without this the parser
  // would wait for those bytes.
  if (call.req.method == "HEAD") parser.skip(true);
  auto [hec, hn] =
      co_await bhttp::async_read_header(stream, conn.buffer, parser, detail::use_tuple);
  (void)hn;
  if (hec) {
    // Once part of an answer has arrived, the server did handle the request, so the failure is
    // reported instead of retried.
    if (retryable && !parser.got_some() && hec != beast::error::timeout &&
        hec != asio::error::operation_aborted) {
      co_return Outcome{};
    }
    throw call.error("reading the answer failed", hec);
  }

  ClientResponse res;
  auto& head = parser.get();
  res.status = static_cast<int>(head.result_int());
  res.reason = std::string(head.reason());
  for (const auto& field : head)
    res.headers.add(std::string(field.name_string()), std::string(field.value()));

  // An answer that is not ok is gathered into res.body even when there is a sink, so the caller
  // can read the error text and the sink never sees it.
  const bool streaming = call.sink && res.ok();
  // Called before any body data reaches the sink; res.body is still empty here.
  if (streaming && call.on_head && *call.on_head) (*call.on_head)(res);
  bool stopped = false;
  if (!parser.is_done() && conn.buffer.capacity() < kBodyReadRoom) conn.buffer.reserve(kBodyReadRoom);
  std::array<char, kPieceSize> piece;
  while (!parser.is_done()) {
    // The parser advances data and lowers size as it fills the piece, so both are set afresh for
    // each read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    // Replaces the overall deadline, so a stream may last as long as data keeps coming. Being
    // renewed before each read, it does not count the time the sink takes.
    if (streaming) conn.lowest().expires_after(call.idle_timeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream, conn.buffer, parser, detail::use_tuple);
    (void)n;
    // Only says that the piece is full; the rest of the body comes with the next pass.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) throw call.error("reading the answer failed", ec, streaming);
    // size now holds the unused room: 60000 left of 65536 means that 5536 bytes arrived.
    std::size_t got = piece.size() - parser.get().body().size;
    // A read may consume only chunk framing and yield no body bytes.
    if (got == 0) continue;
    std::string_view data(piece.data(), got);
    if (streaming) {
      if (!co_await (*call.sink)(data)) {
        stopped = true;
        break;
      }
    } else {
      // Needed for a failed answer to a streaming call, where the parser's own limit is off.
      // Checked before appending, so the body never grows past the limit.
      if (res.body.size() + got > call.req.max_body_bytes) {
        throw call.error("answer body exceeds " + std::to_string(call.req.max_body_bytes) +
                         " bytes");
      }
      res.body.append(data);
    }
  }
  Outcome out;
  // Reuse needs an answer read to its end, a peer that keeps the connection open and no stray
  // bytes. After a sink has stopped early, the unread rest would be mistaken for the next answer.
  out.keep = !stopped && parser.is_done() && parser.get().keep_alive() && conn.buffer.size() == 0;
  out.response = std::move(res);
  co_return out;
}

Message build_message(const Endpoint& ep, const ClientRequest& req,
                      const std::vector<std::uint64_t>& piece_sizes) {
  Message msg;
  if (auto verb = bhttp::string_to_verb(req.method); verb != bhttp::verb::unknown) {
    msg.method(verb);
  } else {
    // Beast's method(verb) throws for an unknown verb, so unusual methods are passed as text.
    msg.method_string(req.method);
  }
  msg.target(ep.target);
  msg.version(11);
  for (const auto& [name, value] : req.headers.items()) {
    // The length is derived from the actual body below; a caller's own value could contradict it
    // and break the framing.
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding"))
      continue;
    msg.insert(name, value);
  }
  // A Host header given by the caller wins.
  if (msg.find(bhttp::field::host) == msg.end()) msg.set(bhttp::field::host, ep.host_header);
  if (req.body_pieces.empty()) {
    msg.body() = req.body;
    msg.prepare_payload();
  } else {
    std::uint64_t total = 0;
    for (auto n : piece_sizes) total += n;
    // Must match what write_pieces sends, which is why both use the same piece_sizes.
    msg.content_length(total);
  }
  return msg;
}

// Makes at most two attempts: the second always opens a new connection, and on a new one exchange
// either returns a response or throws. The message is built once and serves both.
awaitable<ClientResponse> send(HttpClient::Impl& pool, const Endpoint& ep, const ClientRequest& req,
                               const Call& call) {
  Message msg = build_message(ep, req, call.piece_sizes);
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? pool.take(ep.pool_key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) conn = co_await detail::open_connection(ep, call.deadline, req.timeout, req.method);
    Outcome out = co_await exchange(*conn, msg, call, reused);
    if (!out.response) continue;  // only ever after a reused connection
    // A connection that is not put back is closed when conn goes out of scope.
    if (out.keep) pool.put(std::move(conn));
    co_return std::move(*out.response);
  }
}

// Takes req by value because redirects rewrite its URL and headers. The sink and on_head pointers
// must stay valid until it finishes.
awaitable<ClientResponse> run(HttpClient::Impl& pool, ClientRequest req, const ChunkSink* sink,
                              std::chrono::milliseconds idle_timeout, const HeadSink* on_head) {
  // Fixed once, so redirects and a second attempt do not extend the time.
  const auto deadline = steady::now() + req.timeout;
  std::vector<std::uint64_t> piece_sizes;
  for (const auto& piece : req.body_pieces) {
    if (piece.file.empty()) {
      piece_sizes.push_back(piece.bytes.size());
      continue;
    }
    std::error_code ec;
    // Measured before anything is sent, because the header has to announce the total length.
    const auto size = std::filesystem::file_size(piece.file, ec);
    if (ec) {
      throw detail::client_error(req.method, detail::parse_endpoint(req.url, false),
                                 "cannot read the body file: " + ec.message());
    }
    piece_sizes.push_back(size);
  }
  int redirects = 0;
  for (;;) {
    Endpoint ep = detail::parse_endpoint(req.url, false);
    ep.connect_address = req.connect_address;
    // Connections to a given address are kept apart from those to the host's looked-up ones.
    if (!ep.connect_address.empty()) ep.pool_key += " at " + ep.connect_address;
    Call call{ep, req, deadline, sink, on_head, idle_timeout, piece_sizes};
    ClientResponse res = co_await send(pool, ep, req, call);
    // Limited to GET and HEAD, so the method never has to change. A request tied to a given
    // address is not followed, as that address need not serve the new host. With max_redirects at
    // 0 the caller gets the redirect answer itself.
    const bool follow = req.max_redirects > 0 && req.connect_address.empty() &&
                        is_redirect(res.status) &&
                        (req.method == "GET" || req.method == "HEAD") &&
                        res.headers.has("Location");
    if (!follow) co_return res;
    // With a limit of 2, two redirects are followed and a third one throws.
    if (redirects == req.max_redirects) {
      throw call.error("too many redirects (" + std::to_string(req.max_redirects) + ")");
    }
    ++redirects;
    auto ref = urls::parse_uri_reference(*res.headers.get("Location"));
    urls::url next;
    if (!ref || !urls::resolve(urls::url_view(req.url), *ref, next)) {
      throw call.error("invalid redirect location");
    }
    next.remove_fragment();
    Endpoint to = detail::parse_endpoint(next.buffer(), false);
    // The key covers scheme, host and port, so going from https to http on the same host drops the
    // credentials too. Both keys are free of an address suffix here, since requests with
    // connect_address are not followed.
    if (to.pool_key != ep.pool_key) {
      // Credentials are for the origin they were given for.
      req.headers.remove("Authorization");
      req.headers.remove("Proxy-Authorization");
      req.headers.remove("Cookie");
    }
    req.url = next.buffer();
  }
}

}  // namespace

awaitable<ClientResponse> HttpClient::fetch(ClientRequest req) {
  // Without a sink the idle timeout is not used, so an empty one will do.
  co_return co_await run(*impl_, std::move(req), nullptr, {}, nullptr);
}

awaitable<ClientResponse> HttpClient::fetch_stream(ClientRequest req, ChunkSink sink,
                                                   std::chrono::milliseconds idle_timeout,
                                                   HeadSink on_head) {
  // sink and on_head live in this coroutine's frame, which stays until run has finished, so
  // passing their addresses is sound.
  co_return co_await run(*impl_, std::move(req), &sink, idle_timeout, &on_head);
}

}  // namespace net
