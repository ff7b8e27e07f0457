#include "net/server.h"

#include "net/file_ptr.h"
#include "net/header_text.h"
#include "net/log_text.h"
#include "net/use_tuple.h"
#include "net/ws_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <spdlog/spdlog.h>

#include <malloc.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps freed blocks (and its quarantine) until asked.
extern "C" void __sanitizer_purge_allocator();
#endif

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

namespace net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// After an error answer, how long unread request bytes are drained before the socket closes (a
// close with unread data resets the connection, and the peer may lose the answer).
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = 1u << 20;
// Bounds the WebSocket opening and closing handshakes.
constexpr std::chrono::milliseconds kWsHandshakeTimeout{5'000};
// A file answer is read and sent in pieces of this size.
constexpr std::size_t kFilePiece = 64 * 1024;
// What a connection holds while it waits for a request: most heads are shorter, and the buffer
// grows for one that is not. A flood of silent or slow peers then holds little memory.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kLingerPiece = 1024;
// A body is read in pieces of this size; a tokenless one (64 KB at most) in smaller ones.
constexpr std::size_t kBodyPiece = 16 * 1024;
constexpr std::size_t kTokenlessBodyPiece = 4 * 1024;

// Where a connection stands. All but the last have shown no right to stay: the oldest of them
// makes room when the connections or the descriptors run out.
enum class Phase {
  idle,            // waiting for the first byte of a request
  head,            // sending the head of a request
  tokenless_body,  // sending the body of a request that needs no token
  closing,         // refused, its unread bytes drained before the close
  busy,            // anything else: a request with the token, an answer, a WebSocket
};

// The memory of closed connections is given back to the system once this many were open and
// their number falls to a quarter of it (a flood ends), and after every kReleaseEveryClosed
// closes (a flood goes on: what the first connections held is used again).
constexpr std::size_t kReleaseAfterConnections = 256;
constexpr std::size_t kReleaseEveryClosed = 1024;

// Gives the memory of freed blocks back to the system (the allocator keeps it otherwise).
void release_free_memory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
}

// What the accept loop and the connections share; it lives as long as any of them.
struct State {
  State(asio::io_context& io, const App& app) : io(io), app(app), acceptor(io) {}
  asio::io_context& io;
  const App& app;
  tcp::acceptor acceptor;
  std::function<void(const AccessLogEntry&)> on_access;
  struct Open {
    std::function<void()> close;
    Phase phase = Phase::idle;
  };
  std::map<std::uint64_t, Open> closers;  // one per open connection, oldest first
  std::size_t tokenless = 0;              // connections in Phase::tokenless_body
  std::size_t peak = 0;                   // the most connections open since memory was released
  std::size_t closed_since_release = 0;
  std::uint64_t next_id = 0;
  bool stopped = false;

  void set_phase(std::uint64_t id, Phase phase) {
    auto it = closers.find(id);
    if (it == closers.end()) return;
    if (it->second.phase == Phase::tokenless_body) --tokenless;
    if (phase == Phase::tokenless_body) ++tokenless;
    it->second.phase = phase;
  }
  std::size_t tokenless_cap() const {
    const Limits& lim = app.limits;
    return std::max<std::size_t>(1, lim.max_connections / lim.tokenless_share_divisor);
  }
  void opened(std::uint64_t id, std::function<void()> close) {
    closers[id] = {std::move(close), Phase::idle};
    peak = std::max(peak, closers.size());
  }
  void closed(std::uint64_t id) {
    set_phase(id, Phase::busy);
    closers.erase(id);
    if (++closed_since_release >= kReleaseEveryClosed ||
        (peak >= kReleaseAfterConnections && closers.size() <= peak / 4)) {
      peak = closers.size();
      closed_since_release = 0;
      release_free_memory();
    }
  }
};

// The transport of one connection, for stop(): a plain HTTP stream, or the WebSocket it became
// (which is told that the server is going away).
struct Conn {
  beast::tcp_stream* stream = nullptr;
  std::weak_ptr<detail::WsConnection> ws;
  void close() {
    if (auto w = ws.lock()) {
      w->close_soon(1001);
    } else if (stream) {
      stream->close();
    }
  }
};

// Removes the connection from the state when the session ends, however it ends.
struct ConnGuard {
  State& state;
  std::uint64_t id;
  ~ConnGuard() { state.closed(id); }
};

}  // namespace

awaitable<void> StreamWriter::peer_gone() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

namespace {

// Every answer goes out as bytes through one write: its head serialised here, then its body
// (or chunks) as plain buffers, so that Beast's writing operations are compiled for no body
// type at all.
awaitable<bool> write_bytes(beast::tcp_stream& stream, std::string_view head, std::string_view body,
                            std::chrono::milliseconds timeout) {
  stream.expires_after(timeout);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, detail::use_tuple);
  (void)n;
  co_return !ec;
}

// Waits until cancelled.
awaitable<void> wait_forever() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// A streamed body: chunks, or, when its length was announced, exactly that many plain bytes
// (a write past the length fails, and the connection ends).
class BodyWriter final : public StreamWriter {
 public:
  BodyWriter(beast::tcp_stream& stream, std::chrono::milliseconds timeout,
             std::optional<std::uint64_t> length)
      : stream_(stream), timeout_(timeout), length_(length) {}

  awaitable<void> peer_gone() override {
    auto& socket = stream_.socket();
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return;
      char c;
      const auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;  // the peer closed its side
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
      // Bytes of a next request: the peer is still there, and those bytes stay unread.
      if (n > 0) co_await wait_forever();
    }
  }

  awaitable<bool> write(std::string_view chunk) override {
    if (!ok_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    if (length_) {
      if (chunk.size() > *length_ - written_) {
        ok_ = false;
        co_return false;
      }
      written_ += chunk.size();
      ok_ = co_await write_bytes(stream_, chunk, {}, timeout_);
      co_return ok_;
    }
    // The chunk goes out between its size line and its end, without a copy.
    char size[24];
    const int len = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    const std::array<asio::const_buffer, 3> framed{
        asio::buffer(size, static_cast<std::size_t>(len)), asio::buffer(chunk), asio::buffer("\r\n", 2)};
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await asio::async_write(stream_, framed, detail::use_tuple);
    (void)n;
    ok_ = !ec;
    co_return ok_;
  }

  bool ok() const { return ok_; }
  // The body is whole: its announced length was written.
  bool complete() const { return !length_ || written_ == *length_; }

 private:
  beast::tcp_stream& stream_;
  std::chrono::milliseconds timeout_;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
  bool ok_ = true;
};

// A Content-Length the handler set on a streamed answer: digits only.
std::optional<std::uint64_t> announced_length(const Response& res) {
  const auto text = res.headers.get("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

using Head = http::response<http::empty_body>;

// The head of an answer (status line and fields) as bytes.
std::string head_bytes(Head& msg) {
  http::response_serializer<http::empty_body> sr(msg);
  sr.split(true);
  std::string out;
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// The caller then sets the body's framing (its length, or chunks).
Head make_head(const Response& res, bool keep_alive) {
  Head msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(res.status));
  if (auto reason = status_reason(res.status); !reason.empty()) msg.reason(reason);
  for (const auto& [k, v] : res.headers.items()) msg.insert(k, v);
  // What Connection and Content-Length say is ours to set, whatever the handler put there.
  msg.keep_alive(keep_alive);
  return msg;
}

// Writes `res`; false when the connection can no longer be used.
awaitable<bool> write_response(beast::tcp_stream& stream, const Request& req, Response& res,
                               bool keep_alive, const Limits& limits) {
  const bool head_only = req.method == "HEAD";
  bool headers_ok = res.status >= 100 && res.status <= 999;
  for (const auto& [k, v] : res.headers.items())
    headers_ok =
        headers_ok && !k.empty() && detail::valid_header_text(k) && detail::valid_header_text(v);
  if (!headers_ok) {
    spdlog::error("Invalid response to {} {}: bad status or header", req.method, log_safe(req.path));
    res = Response::error(500, "Internal Server Error");
  }
  if (res.status < 200 || res.status == 204 || res.status == 304) {
    // These answers have no body by definition.
    res.body.clear();
    res.file.reset();
    res.stream = nullptr;
  }

  if (res.stream) {
    const auto length = announced_length(res);
    auto head = make_head(res, keep_alive);
    if (length) {
      head.content_length(*length);
    } else {
      head.chunked(!head_only);
    }
    if (!co_await write_bytes(stream, head_bytes(head), {}, limits.write_timeout)) co_return false;
    if (head_only) co_return true;
    BodyWriter writer(stream, limits.write_timeout, length);
    bool failed = false;
    try {
      co_await res.stream(writer);
    } catch (const std::exception& e) {
      spdlog::error("Exception in streamed response to {} {}: {}", req.method, log_safe(req.path),
                    e.what());
      failed = true;
    }
    // A body that cannot be ended cleanly ends the connection: the peer sees it broken.
    if (failed || !writer.ok() || !writer.complete()) co_return false;
    if (length) co_return true;
    co_return co_await write_bytes(stream, "0\r\n\r\n", {}, limits.write_timeout);
  }

  if (res.file) {
    detail::FilePtr f(std::fopen(res.file->c_str(), "rb"));
    const int open_errno = errno;
    std::error_code size_ec;
    const auto size = f ? std::filesystem::file_size(*res.file, size_ec) : 0;
    if (f && !size_ec) {
      auto head = make_head(res, keep_alive);
      head.content_length(size);
      const std::string head_text = head_bytes(head);
      if (head_only) co_return co_await write_bytes(stream, head_text, {}, limits.write_timeout);
      // The head goes out with the first piece; a file that shrinks meanwhile ends the
      // connection, since the answer can no longer match its Content-Length.
      std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kFilePiece)), '\0');
      std::string_view first = head_text;
      for (std::uint64_t left = size;;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePiece));
        const std::size_t got = want ? std::fread(piece.data(), 1, want, f.get()) : 0;
        if (got != want) {
          spdlog::error("File {} for {} {} became shorter while it was sent",
                        log_safe(res.file->string()), req.method, log_safe(req.path));
          co_return false;
        }
        if (!co_await write_bytes(stream, first, std::string_view(piece.data(), got),
                                  limits.write_timeout)) {
          co_return false;
        }
        first = {};
        left -= got;
        if (left == 0) co_return true;
      }
    }
    spdlog::error("Cannot open {} for {} {}: {}", log_safe(res.file->string()), req.method,
                  log_safe(req.path), f ? size_ec.message() : std::strerror(open_errno));
    res = Response::error(500, "Internal Server Error");
  }

  auto head = make_head(res, keep_alive);
  head.content_length(res.body.size());
  co_return co_await write_bytes(stream, head_bytes(head), head_only ? std::string_view() : res.body,
                                 limits.write_timeout);
}

// Reads the rest of a request's body (the parser's limit holds) and hands it to `sink` piece
// by piece; a sink that fails ends the read with an I/O error.
awaitable<error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                http::request_parser<http::buffer_body>& parser,
                                const std::function<bool(std::string_view)>& sink,
                                std::size_t piece_size) {
  std::string piece(piece_size, '\0');
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, detail::use_tuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got != 0 && !sink(std::string_view(piece.data(), got)))
      co_return make_error_code(std::errc::io_error);
  }
  co_return error_code{};
}

// Half-closes, drains what the peer still sends (bounded), then closes. Meanwhile the
// connection may make room for others.
awaitable<void> linger_close(State& s, std::uint64_t id, beast::tcp_stream& stream) {
  s.set_phase(id, Phase::closing);
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  std::array<char, kLingerPiece> buf;
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto [err, n] = co_await stream.async_read_some(asio::buffer(buf), detail::use_tuple);
    if (err) break;
    total += n;
  }
  stream.close();
}

void log_access(State& s, const std::string& remote, const Request& req, int status) {
  if (!s.on_access) return;
  AccessLogEntry e{remote, req.method, req.target, status};
  try {
    s.on_access(e);
  } catch (const std::exception& ex) {
    spdlog::error("Access log callback failed: {}", ex.what());
  }
}

// Answers a request that cannot be served (malformed, too large) and ends the connection.
awaitable<void> refuse(State& s, std::uint64_t id, beast::tcp_stream& stream,
                       const std::string& remote, Request& req, int status) {
  Response res = Response::error(status, status_reason(status));
  if (req.method.empty()) req.method = "GET";
  co_await write_response(stream, req, res, false, s.app.limits);
  log_access(s, remote, req, status);
  co_await linger_close(s, id, stream);
}

// Runs the WebSocket route for an upgrade request, or writes the refusal. `buffer` holds what
// was read past the request's header: the first bytes of the WebSocket stream.
awaitable<void> serve_websocket(State& s, std::uint64_t id, Conn& conn, beast::tcp_stream& stream,
                                beast::flat_buffer& buffer, Request& req,
                                const std::string& remote) {
  std::optional<Response> refusal;
  std::size_t route_limit = 0;
  const WsHandler* handler = s.app.find_websocket(req, refusal, &route_limit);
  const auto version = req.header("Sec-WebSocket-Version");
  const auto key = req.header("Sec-WebSocket-Key");
  if (handler && (!version || *version != "13")) {
    refusal = Response::error(426, status_reason(426));
    refusal->headers.set("Sec-WebSocket-Version", "13");
    handler = nullptr;
  } else if (handler && (!key || !detail::valid_ws_key(*key))) {
    refusal = Response::error(400, status_reason(400));
    handler = nullptr;
  }
  if (!handler) {
    Response res = refusal ? std::move(*refusal) : Response::error(403, "Forbidden");
    co_await write_response(stream, req, res, false, s.app.limits);
    log_access(s, remote, req, res.status);
    co_await linger_close(s, id, stream);
    co_return;
  }
  if (s.stopped) co_return;
  const std::string accept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             detail::ws_accept_key(*key) + "\r\n\r\n";
  const bool sent = co_await write_bytes(stream, accept, {}, kWsHandshakeTimeout);
  if (!sent || s.stopped) co_return;
  stream.expires_never();

  const Limits& lim = s.app.limits;
  detail::WsOptions opts{route_limit ? route_limit : lim.max_ws_message_bytes,
                         lim.ws_write_timeout, kWsHandshakeTimeout,
                         lim.ws_send_queue, lim.ws_idle_timeout};
  std::string initial = beast::buffers_to_string(buffer.data());
  conn.stream = nullptr;
  auto ws = detail::make_websocket(detail::tcp_transport(stream.release_socket()), opts,
                                   std::move(initial));
  conn.ws = ws;
  bool failed = false;
  try {
    co_await (*handler)(ws, req);
  } catch (const std::exception& e) {
    spdlog::error("Exception in WebSocket {}: {}", log_safe(req.path), e.what());
    failed = true;
  }
  if (ws->is_open()) co_await ws->close(failed ? 1011 : 1000);
}

awaitable<void> session(std::shared_ptr<State> state, tcp::socket socket) {
  State& s = *state;
  const Limits& lim = s.app.limits;
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  const std::string remote_ip = ec ? std::string() : ep.address().to_string();
  const std::string remote = ec ? std::string() : remote_ip + ":" + std::to_string(ep.port());
  // An answer's head, body and chunks go out as separate writes: without Nagle's delay, so
  // that a short last segment never waits for the peer's delayed acknowledgement of the one
  // before.
  socket.set_option(tcp::no_delay(true), ec);

  beast::tcp_stream stream(std::move(socket));
  Conn conn{&stream, {}};
  const std::uint64_t id = ++s.next_id;
  s.opened(id, [&conn] { conn.close(); });
  ConnGuard guard{s, id};

  beast::flat_buffer buffer;
  for (;;) {
    if (s.stopped) break;
    // Keep-alive: wait for the first byte of the next request.
    if (buffer.size() == 0) {
      s.set_phase(id, Phase::idle);
      stream.expires_after(lim.idle_timeout);
      auto [err, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), detail::use_tuple);
      if (err) co_return;
      buffer.commit(n);
    }
    s.set_phase(id, Phase::head);

    // The head first: whether and how the body is read depends on it.
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(lim.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    head_parser.body_limit(boost::none);
    Request req;
    req.remote_address = remote_ip;

    stream.expires_after(lim.header_timeout);
    auto [herr, hn] =
        co_await http::async_read_header(stream, buffer, head_parser, detail::use_tuple);
    (void)hn;
    if (herr == http::error::header_limit)
      co_return co_await refuse(s, id, stream, remote, req, 431);
    if (herr == beast::error::timeout || herr == http::error::end_of_stream ||
        herr == asio::error::eof || herr == asio::error::connection_reset ||
        herr == asio::error::operation_aborted || herr == asio::error::bad_descriptor)
      co_return;
    if (herr) co_return co_await refuse(s, id, stream, remote, req, 400);

    s.set_phase(id, Phase::busy);
    auto& head = head_parser.get();
    req.method = std::string(head.method_string());
    req.version = head.version();
    if (!parse_target(head.target(), req))
      co_return co_await refuse(s, id, stream, remote, req, 400);
    for (const auto& f : head)
      req.headers.add(std::string(f.name_string()), std::string(f.value()));

    if (websocket::is_upgrade(head)) {
      req.is_websocket_upgrade = true;
      co_return co_await serve_websocket(s, id, conn, stream, buffer, req, remote);
    }

    const BodyPlan plan = s.app.plan_body(req);
    bool keep_alive = head_parser.keep_alive();
    if (plan.skip) {
      // Answered from the head; an unread body ends the connection after the answer.
      const bool body_pending = !head_parser.is_done();
      Response res = co_await s.app.handle(req);
      const int status = res.status;
      const bool ok = co_await write_response(stream, req, res, keep_alive && !body_pending, lim);
      log_access(s, remote, req, status);
      if (!ok) co_return;
      if (body_pending) co_return co_await linger_close(s, id, stream);
      if (!keep_alive) break;
      continue;
    }
    if (auto len = head_parser.content_length(); len && *len > plan.limit)
      co_return co_await refuse(s, id, stream, remote, req, 413);
    const auto body_timeout = plan.tokenless ? lim.tokenless_body_timeout : lim.body_timeout;
    const std::size_t body_piece = plan.tokenless ? kTokenlessBodyPiece : kBodyPiece;
    if (plan.tokenless && !head_parser.is_done()) {
      // Its share is full: the body is not read at all.
      if (s.tokenless >= s.tokenless_cap())
        co_return co_await refuse(s, id, stream, remote, req, 503);
      s.set_phase(id, Phase::tokenless_body);
    }

    if (!head_parser.is_done()) {
      if (auto expect = req.header("Expect");
          expect && beast::iequals(*expect, "100-continue") && buffer.size() == 0) {
        if (!co_await write_bytes(stream, "HTTP/1.1 100 Continue\r\n\r\n", {}, lim.write_timeout))
          co_return;
      }
      error_code berr;
      if (plan.to_file) {
        auto file = std::make_shared<BodyFile>();
        std::string pattern = (std::filesystem::temp_directory_path() / "halvo-body-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
          spdlog::error("Cannot keep a request body on disk: {}", std::strerror(errno));
          co_return co_await refuse(s, id, stream, remote, req, 500);
        }
        ::close(fd);
        file->path = pattern;
        detail::FilePtr out(std::fopen(pattern.c_str(), "wb"));
        if (!out) {
          spdlog::error("Cannot keep a request body on disk: {}", std::strerror(errno));
          co_return co_await refuse(s, id, stream, remote, req, 500);
        }
        http::request_parser<http::buffer_body> body_parser{std::move(head_parser)};
        body_parser.body_limit(plan.limit);
        stream.expires_after(body_timeout);
        const std::function<bool(std::string_view)> to_file = [&](std::string_view piece) {
          return std::fwrite(piece.data(), 1, piece.size(), out.get()) == piece.size();
        };
        berr = co_await read_body(stream, buffer, body_parser, to_file, body_piece);
        if (!berr && std::fclose(out.release()) != 0) berr = make_error_code(std::errc::io_error);
        if (!berr) {
          std::error_code size_ec;
          file->size = std::filesystem::file_size(file->path, size_ec);
          keep_alive = body_parser.keep_alive();
          req.body_file = std::move(file);
        }
      } else {
        http::request_parser<http::buffer_body> body_parser{std::move(head_parser)};
        body_parser.body_limit(plan.limit);
        stream.expires_after(body_timeout);
        std::string body;
        const std::function<bool(std::string_view)> to_memory = [&](std::string_view piece) {
          body.append(piece);
          return true;
        };
        berr = co_await read_body(stream, buffer, body_parser, to_memory, body_piece);
        if (!berr) {
          keep_alive = body_parser.keep_alive();
          req.body = std::move(body);
        }
      }
      s.set_phase(id, Phase::busy);
      if (berr == http::error::body_limit)
        co_return co_await refuse(s, id, stream, remote, req, 413);
      if (berr == beast::error::timeout || berr == asio::error::operation_aborted) co_return;
      if (berr) co_return co_await refuse(s, id, stream, remote, req, 400);
    }

    Response res = co_await s.app.handle(req);
    // A body kept on disk is removed before the answer goes out (unless the handler kept it), so
    // a client that reads the answer never finds the file behind it.
    req.body_file.reset();
    const int status = res.status;
    const bool ok = co_await write_response(stream, req, res, keep_alive, lim);
    log_access(s, remote, req, status);
    if (!ok) co_return;
    if (!keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

void log_failure(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("{} failed: {}", what, ex.what());
  } catch (...) {
    spdlog::error("{} failed", what);
  }
}

// Closes the oldest connection that has shown no right to stay, to make room; false when there
// is none.
bool evict_unproven(State& s) {
  for (auto& [id, open] : s.closers) {
    if (open.phase == Phase::busy) continue;
    s.set_phase(id, Phase::busy);
    open.close();
    return true;
  }
  return false;
}

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

awaitable<void> accept_loop(std::shared_ptr<State> state) {
  State& s = *state;
  const Limits& lim = s.app.limits;
  auto pause = lim.accept_retry;
  std::optional<std::chrono::steady_clock::time_point> last_report;
  std::size_t unreported = 0;
  for (;;) {
    auto [ec, socket] = co_await s.acceptor.async_accept(detail::use_tuple);
    if (s.stopped || !s.acceptor.is_open()) co_return;
    if (ec) {
      // Once per interval, not once per attempt: a flood must not fill the log.
      const auto now = std::chrono::steady_clock::now();
      if (!last_report || now - *last_report >= lim.accept_log_interval) {
        if (unreported > 0) {
          spdlog::warn("Accept failed: {} ({} more failures since the last report)", ec.message(),
                       unreported);
        } else {
          spdlog::warn("Accept failed: {}", ec.message());
        }
        last_report = now;
        unreported = 0;
      } else {
        ++unreported;
      }
      if (out_of_descriptors(ec)) {
        // Accepting fails so even when nobody waits: room is made only for a connection that
        // does (the listening socket is readable), and a connection closed to make it frees its
        // descriptor at once.
        auto [werr] = co_await s.acceptor.async_wait(tcp::acceptor::wait_read, detail::use_tuple);
        if (s.stopped || !s.acceptor.is_open()) co_return;
        if (!werr && evict_unproven(s)) continue;
      }
      asio::steady_timer timer(s.io, pause);
      co_await timer.async_wait(detail::use_tuple);
      pause = std::min(pause * 2, lim.accept_retry_max);
      continue;
    }
    pause = lim.accept_retry;
    if (s.closers.size() >= lim.max_connections && !evict_unproven(s)) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(s.io, session(state, std::move(socket)),
                   [](std::exception_ptr e) { log_failure("Connection", e); });
  }
}

void stop_state(const std::shared_ptr<State>& s) {
  s->stopped = true;
  error_code ec;
  s->acceptor.close(ec);
  auto closers = s->closers;  // closing lets sessions end, which edits the map
  for (auto& [id, open] : closers) open.close();
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<State> state;
};

Server::Server(asio::io_context& io, const App& app) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<State>(io, app);
}

Server::~Server() {
  if (impl_ && impl_->state) stop();
}

std::uint16_t Server::listen(const std::string& host, std::uint16_t port) {
  auto& acceptor = impl_->state->acceptor;
  try {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    tcp::endpoint ep;
    if (!ec) {
      ep = tcp::endpoint(address, port);
    } else {
      tcp::resolver resolver(impl_->state->io);
      ep = *resolver.resolve(host, std::to_string(port)).begin();
    }
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    return acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    error_code ignored;
    acceptor.close(ignored);
    throw std::system_error(static_cast<std::error_code>(e.code()), "listen on " + host);
  }
}

void Server::start() {
  auto state = impl_->state;
  asio::co_spawn(state->io, accept_loop(state),
                 [](std::exception_ptr e) { log_failure("Accept loop", e); });
}

void Server::stop() {
  auto state = impl_->state;
  asio::dispatch(state->io, [state] { stop_state(state); });
}

void Server::on_access(std::function<void(const AccessLogEntry&)> cb) {
  impl_->state->on_access = std::move(cb);
}

std::size_t Server::open_connections() const { return impl_->state->closers.size(); }

}  // namespace net
