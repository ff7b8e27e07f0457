// Shared by the HTTP and WebSocket clients (both include Beast): where a URL points, the TLS
// context, opening a connection, error texts.
#pragma once

#include "net/client.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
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

// A connection's byte stream, plain or TLS behind one type: the HTTP and WebSocket clients'
// exchanges are then compiled once, and only the reads and writes in client.cpp per stream type.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // Up to kMax of a write's buffers; a write_some may send fewer than it was given.
  struct Gather {
    static constexpr std::size_t kMax = 8;
    std::array<asio::const_buffer, kMax> items;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return items.data(); }
    const asio::const_buffer* end() const { return items.data() + count; }
  };

  explicit ConnStream(Connection& conn) : conn_(conn) {}
  executor_type get_executor() { return conn_.lowest().get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Reading into the first buffer that has room is a valid read_some.
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { read(b, Handler(std::move(handler))); },
        token, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Gather g;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && g.count < Gather::kMax; ++it) {
      if (asio::const_buffer(*it).size() != 0) g.items[g.count++] = *it;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Gather b) { write(b, Handler(std::move(handler))); }, token, g);
  }

 private:
  // The erased handler on the stream's own executor (the loop's): Beast's stream cannot post
  // to an erased executor.
  struct Done {
    Handler handler;
    asio::any_io_executor ex;
    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return ex; }
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return handler.get_cancellation_slot();
    }
    void operator()(boost::system::error_code ec, std::size_t n) { std::move(handler)(ec, n); }
  };

  void read(asio::mutable_buffer b, Handler h);
  void write(const Gather& b, Handler h);

  Connection& conn_;
};

// Resolves, connects and (for TLS) handshakes with SNI and host-name verification, all before
// `deadline`. Throws ClientError naming `what` ("GET", "WebSocket").
awaitable<std::unique_ptr<Connection>> open_connection(
    const Endpoint& ep, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds timeout, std::string_view what);

}  // namespace net::detail
