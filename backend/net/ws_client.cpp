/*
 * Opens WebSocket connections as a client. ws_connect parses the URL, opens a plain or TLS
 * connection, runs the HTTP upgrade over it, and hands the stream to make_websocket inside a
 * transport. One deadline, fixed at the start, is shared by connecting and the handshake. The
 * stream may be moved out of the Connection only after the handshake has finished with it, and
 * bytes read past the answer's header are passed on as the WebSocket's first input.
 */
#include "net/client.h"

#include "net/client_internal.h"
#include "net/header_text.h"
#include "net/use_tuple.h"
#include "net/ws_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace net {

namespace beast = boost::beast;
namespace http = beast::http;
using steady = std::chrono::steady_clock;
using detail::Endpoint;

namespace {

constexpr std::string_view kWhat = "WebSocket";

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class TlsTransport final : public detail::WsTransport {
 public:
  explicit TlsTransport(TlsStream s) : s_(std::move(s)) {}

  asio::any_io_executor executor() override { return s_.get_executor(); }

  awaitable<std::pair<detail::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, detail::use_tuple);
    co_return std::pair{ec, n};
  }

  // Takes nothing and sets no error, so Conn::write_queued sees 0 bytes written and sends the
  // whole batch through write().
  std::size_t write_now(std::span<const asio::const_buffer>, detail::error_code&) override {
    return 0;
  }

  awaitable<detail::error_code> write(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(s_, bufs, detail::use_tuple);
    (void)n;
    co_return ec;
  }

  void shutdown_send() override {
    detail::error_code ec;
    // Half-closes the TCP socket under the TLS stream; the receiving side stays open for
    // Conn::drain to read.
    s_.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  void close() override { s_.next_layer().close(); }

 private:
  TlsStream s_;
};

// The opening handshake over `stream`; `buffer` keeps what was read past the answer's header.
awaitable<void> handshake(detail::Connection& conn, const Endpoint& ep,
                          const WsConnectOptions& opts, steady::time_point deadline) {
  detail::ConnStream stream(conn);
  beast::tcp_stream& lowest = conn.lowest();
  beast::flat_buffer& buffer = conn.buffer;
  const std::string key = detail::new_ws_key();
  std::string request = "GET " + ep.target + " HTTP/1.1\r\nHost: " + ep.host_header +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : opts.headers.items()) {
    // Fields are joined into the request as raw text, and a colon inside a name would shift the
    // split between name and value.
    if (name.empty() || !detail::valid_header_text(name) || name.find(':') != std::string::npos ||
        !detail::valid_header_text(value))
      throw detail::client_error(kWhat, ep, "invalid header field");
    request += name + ": " + value + "\r\n";
  }
  request += "\r\n";

  // Covers both the write and the read below, until expires_never lifts it.
  lowest.expires_at(deadline);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), detail::use_tuple);
  (void)wn;
  http::response_parser<http::empty_body> parser;
  beast::error_code ec = wec;
  if (!ec)
    std::tie(ec, std::ignore) =
        co_await http::async_read_header(stream, buffer, parser, detail::use_tuple);
  if (ec == beast::error::timeout) {
    throw detail::client_error(
        kWhat, ep, "timed out after " + std::to_string(opts.timeout.count()) + " ms", true);
  }
  if (ec == asio::error::operation_aborted) throw detail::client_error(kWhat, ep, "cancelled");
  if (ec) throw detail::client_error(kWhat, ep, "handshake failed: " + ec.message());
  // The TLS path keeps using this tcp_stream, so a deadline left in place would time out later
  // WebSocket reads.
  lowest.expires_never();

  const auto& res = parser.get();
  if (res.result_int() != 101) {
    throw detail::client_error(kWhat, ep, "handshake refused: " + std::to_string(res.result_int()));
  }
  const auto upgrade = res[http::field::upgrade];
  // Connection is a list, such as "keep-alive, Upgrade", so it is searched for the token and not
  // compared whole.
  const bool upgraded = beast::iequals(upgrade, "websocket") &&
                        http::token_list(res[http::field::connection]).exists("upgrade");
  // The accept value is derived from the key sent above, which ties the answer to this request.
  if (!upgraded || res[http::field::sec_websocket_accept] != detail::ws_accept_key(key)) {
    throw detail::client_error(kWhat, ep, "handshake failed: not a WebSocket answer");
  }
}

detail::WsOptions socket_options(const WsConnectOptions& opts) {
  detail::WsOptions wo;
  wo.max_message_bytes = opts.max_message_bytes;
  wo.write_timeout = opts.write_timeout;
  wo.send_queue = opts.send_queue;
  // Makes Conn mask the frames it sends and refuse masked ones from the peer.
  wo.client = true;
  return wo;
}

}  // namespace

awaitable<WebSocketPtr> ws_connect(std::string url, WsConnectOptions opts) {
  const auto deadline = steady::now() + opts.timeout;
  Endpoint ep = detail::parse_endpoint(url, true);
  auto conn = co_await detail::open_connection(ep, deadline, opts.timeout, kWhat);
  std::unique_ptr<detail::WsTransport> transport;
  co_await handshake(*conn, ep, opts, deadline);
  if (conn->plain) {
    transport = detail::tcp_transport(conn->plain->release_socket());
  } else {
    transport = std::make_unique<TlsTransport>(std::move(*conn->tls));
  }
  // A server may send its first frames right behind the 101 answer; those bytes are already in the
  // buffer and would be lost if not handed over.
  auto ws = detail::make_websocket(std::move(transport), socket_options(opts),
                                   beast::buffers_to_string(conn->buffer.data()));
  if (opts.ping_interval) ws->start_keepalive(*opts.ping_interval, opts.pong_timeout);
  co_return ws;
}

}  // namespace net
