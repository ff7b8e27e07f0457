// Shared by the HTTP and WebSocket clients (both include Beast): where a URL points, the TLS
// context, opening a connection, error texts.
#pragma once

#include "net/client.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace net::detail {

struct Endpoint {
  bool tls = false;
  std::string host;         // name or address, IPv6 without brackets
  std::string port;         // always set ("443" when the URL has none)
  std::string host_header;  // what goes in Host: the authority without user info
  std::string target;       // path and query, never empty
  std::string where;        // scheme://authority only: paths and queries may hold tokens
  std::string pool_key;     // scheme://host:port
  bool host_is_address = false;
  std::string connect_address;  // when set: connect here instead of resolving `host`
};

// Parses an absolute http(s) URL, or ws(s) when `websocket`. Throws ClientError (the text
// never holds the URL, whose query may carry a token).
Endpoint parse_endpoint(std::string_view url, bool websocket);

// The client TLS context: peer verification against the system store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), created on first use.
boost::asio::ssl::context& tls_context();

// "<what> <where>: <detail>"
ClientError client_error(std::string_view what, const Endpoint& ep, std::string_view detail,
                         bool timed_out = false);

// One connection, plain or TLS, with the bytes read past the last message.
struct Connection {
  std::optional<boost::beast::tcp_stream> plain;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;
  boost::beast::flat_buffer buffer;
  std::string key;
  std::chrono::steady_clock::time_point idle_since;

  boost::beast::tcp_stream& lowest() { return plain ? *plain : tls->next_layer(); }
};

// Resolves, connects and (for TLS) handshakes with SNI and host-name verification, all before
// `deadline`. Throws ClientError naming `what` ("GET", "WebSocket").
awaitable<std::unique_ptr<Connection>> open_connection(
    const Endpoint& ep, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds timeout, std::string_view what);

}  // namespace net::detail
