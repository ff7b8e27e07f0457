#include "net/client.h"

#include "net/client_internal.h"
#include "net/ws_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using steady = std::chrono::steady_clock;
using detail::Endpoint;

namespace {

constexpr std::string_view kWhat = "WebSocket";

template <class Stream>
awaitable<WebSocketPtr> handshake(Stream stream, const Endpoint& ep, const WsConnectOptions& opts,
                                  steady::time_point deadline) {
  detail::WsOptions wo;
  wo.max_message_bytes = opts.max_message_bytes;
  wo.write_timeout = opts.write_timeout;
  wo.send_queue = opts.send_queue;
  auto sock = std::make_shared<detail::BeastWebSocket<Stream>>(wo, std::move(stream));
  auto& ws = sock->stream();

  // The connect deadline bounds the handshake; afterwards the socket's own time-outs apply.
  websocket::stream_base::timeout during{};
  during.handshake_timeout = websocket::stream_base::none();
  during.idle_timeout = websocket::stream_base::none();
  during.keep_alive_pings = false;
  ws.set_option(during);
  beast::get_lowest_layer(ws).expires_at(deadline);
  ws.set_option(
      websocket::stream_base::decorator([&headers = opts.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers.items()) req.set(name, value);
      }));

  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, ep.host_header, ep.target,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec == websocket::error::upgrade_declined) {
    throw detail::client_error(kWhat, ep, "handshake refused: " + std::to_string(res.result_int()));
  }
  if (ec == beast::error::timeout) {
    throw detail::client_error(
        kWhat, ep, "timed out after " + std::to_string(opts.timeout.count()) + " ms", true);
  }
  if (ec == asio::error::operation_aborted) throw detail::client_error(kWhat, ep, "cancelled");
  if (ec) throw detail::client_error(kWhat, ep, "handshake failed: " + ec.message());

  beast::get_lowest_layer(ws).expires_never();
  // The decorator refers to `opts`, which the caller's frame owns: drop it.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  websocket::stream_base::timeout after = during;
  after.handshake_timeout = wo.close_timeout;
  ws.set_option(after);
  if (opts.ping_interval) sock->start_keepalive(*opts.ping_interval, opts.pong_timeout);
  co_return sock;
}

}  // namespace

awaitable<WebSocketPtr> ws_connect(std::string url, WsConnectOptions opts) {
  const auto deadline = steady::now() + opts.timeout;
  Endpoint ep = detail::parse_endpoint(url, true);
  auto conn = co_await detail::open_connection(ep, deadline, opts.timeout, kWhat);
  if (conn->plain) co_return co_await handshake(std::move(*conn->plain), ep, opts, deadline);
  co_return co_await handshake(std::move(*conn->tls), ep, opts, deadline);
}

}  // namespace net
