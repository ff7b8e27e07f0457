// net::WebSocket over a Beast WebSocket stream, for server and client sockets alike (`Stream` is
// beast::tcp_stream or beast::ssl_stream<beast::tcp_stream>). Private to backend/net: only the
// files that already include Beast include this.
//
// One writer coroutine drains a queue of outgoing messages; every write is bounded by the write
// time-out, and a write that stalls past it closes the transport. The close handshake is bounded
// in the same way. Reads are done by the caller's task, one at a time.
#pragma once

#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

namespace net::detail {

struct WsOptions {
  std::size_t max_message_bytes = 16u << 20;  // larger incoming messages close with 1009
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds close_timeout{5'000};  // also bounds the opening handshake
  std::size_t send_queue = 1024;                   // post_text refuses beyond this
  // When set, a peer that sends nothing for half of it gets a ping, and one silent for all of it
  // is dropped; this also bounds a closing handshake whose peer never ends the connection.
  std::optional<std::chrono::milliseconds> idle_timeout;
};

template <class Stream>
class BeastWebSocket final : public WebSocket,
                             public std::enable_shared_from_this<BeastWebSocket<Stream>> {
 public:
  using ws_type = boost::beast::websocket::stream<Stream>;

  // Builds the WebSocket stream from `args` (a connected Stream, or a ws_type that has already
  // done its handshake). Before the handshake, use stream() to accept or to connect.
  template <class... Args>
  explicit BeastWebSocket(WsOptions opts, Args&&... args)
      : ws_(std::forward<Args>(args)...), opts_(opts), timer_(ws_.get_executor()) {
    namespace websocket = boost::beast::websocket;
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.expires_never(); }) lowest.expires_never();
    // Messages are sent whole and at once: Nagle's algorithm would only hold back the tail of
    // one until the peer acknowledges the previous one.
    if constexpr (requires { lowest.socket(); }) {
      boost::system::error_code ignored;
      lowest.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    ws_.read_message_max(opts_.max_message_bytes);
    // Masked (client) writes are staged in this buffer: large enough that a typical message
    // (an audio frame of a few KiB) goes out in one system call rather than in 4 KiB pieces.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = opts_.close_timeout;
    if (opts_.idle_timeout) {
      t.idle_timeout = *opts_.idle_timeout;
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws_.set_option(t);
  }

  ws_type& stream() { return ws_; }

  // Pings every `interval` from now on; no pong within `timeout` of a ping closes the transport.
  // Pongs are noticed by reads, so the owner must keep a read going.
  void start_keepalive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    namespace websocket = boost::beast::websocket;
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) awaiting_pong_ = false;
    });
    asio::co_spawn(ws_.get_executor(), keepalive(this->weak_from_this(), interval, timeout),
                   asio::detached);
  }

  awaitable<std::optional<WsMessage>> read() override {
    auto self = this->shared_from_this();
    if (!open_) co_return std::nullopt;
    // One buffer for the socket's life, with room for a typical message, so that a message is
    // usually read with one system call and no allocation.
    auto& buffer = read_buffer_;
    buffer.consume(buffer.size());
    if (buffer.capacity() > kReadBufferKeep) buffer.shrink_to_fit();
    if (buffer.capacity() < kReadBufferBytes) buffer.reserve(kReadBufferBytes);
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      // Also when our own close is under way: the peer's answering frame is its close code.
      note_peer_close();
      if (ec == boost::beast::websocket::error::closed) {
        if (!close_code_) close_code_ = 1005;  // a Close frame without a status code
        keepalive_timer_.cancel();
      } else {
        abort();
      }
      open_ = false;
      co_return std::nullopt;
    }
    WsMessage m;
    m.binary = ws_.got_binary();
    m.data = boost::beast::buffers_to_string(buffer.data());
    co_return m;
  }

  awaitable<bool> send_text(std::string text) override {
    return send(Item::Text, std::move(text), 0);
  }
  awaitable<bool> send_binary(std::string data) override {
    return send(Item::Binary, std::move(data), 0);
  }

  bool post_text(std::string text) override {
    if (!accepting() || queue_.size() >= opts_.send_queue) return false;
    queue_.push_back(Item{Item::Text, std::move(text), 0, nullptr});
    kick();
    return true;
  }

  awaitable<void> close(int code = 1000, std::string reason = {}) override {
    if (!accepting()) co_return;
    closing_ = true;
    co_await send(Item::Close, std::move(reason), code);
  }

  bool is_open() const override { return open_ && !closing_; }
  std::optional<int> close_code() const override { return close_code_; }
  std::string close_reason() const override { return close_reason_; }
  std::size_t queued() const override { return queue_.size(); }

  // Closes the transport at once (no Close frame); pending reads and writes fail.
  void abort() {
    open_ = false;
    keepalive_timer_.cancel();
    boost::beast::error_code ec;
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.close(); }) {
      lowest.close();
    } else {
      lowest.close(ec);
    }
  }

 private:
  struct Waiter {
    explicit Waiter(const typename ws_type::executor_type& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    bool ok = false;
  };
  struct Item {
    enum Kind { Text, Binary, Close, Ping } kind;
    std::string data;  // the message, or the close reason
    int code;          // close code
    std::shared_ptr<Waiter> waiter;
  };

  bool accepting() const { return open_ && !closing_; }

  void note_peer_close() {
    const auto& r = ws_.reason();
    if (close_code_ || r.code == boost::beast::websocket::close_code::none) return;
    close_code_ = static_cast<int>(r.code);
    close_reason_ = std::string(r.reason.c_str());
  }

  awaitable<bool> send(typename Item::Kind kind, std::string data, int code) {
    auto self = this->shared_from_this();
    if (!open_ || (closing_ && kind != Item::Close)) co_return false;
    auto waiter = std::make_shared<Waiter>(ws_.get_executor());
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    queue_.push_back(Item{kind, std::move(data), code, waiter});
    kick();
    if (!waiter->done) co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return waiter->ok;
  }

  void kick() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  }

  // `self` keeps the socket alive while the loop runs.
  awaitable<void> write_loop(std::shared_ptr<BeastWebSocket> self) {
    (void)self;
    while (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      bool ok = false;
      if (open_) ok = co_await write_one(item);
      if (item.waiter) {
        item.waiter->done = true;
        item.waiter->ok = ok;
        item.waiter->timer.cancel();
      }
    }
    writing_ = false;
  }

  // One write (or the close handshake), bounded: past its time-out the transport is closed.
  awaitable<bool> write_one(Item& item) {
    namespace websocket = boost::beast::websocket;
    const std::uint64_t gen = ++write_gen_;
    timer_.expires_after(item.kind == Item::Close ? opts_.close_timeout : opts_.write_timeout);
    timer_.async_wait([weak = this->weak_from_this(), gen](boost::beast::error_code ec) {
      auto s = weak.lock();
      if (!ec && s && s->write_gen_ == gen) s->abort();
    });
    boost::beast::error_code ec;
    if (item.kind == Item::Close) {
      websocket::close_reason cr(static_cast<websocket::close_code>(item.code));
      cr.reason = item.data;
      std::tie(ec) = co_await ws_.async_close(cr, asio::as_tuple(asio::use_awaitable));
    } else if (item.kind == Item::Ping) {
      std::tie(ec) =
          co_await ws_.async_ping(websocket::ping_data{}, asio::as_tuple(asio::use_awaitable));
    } else {
      ws_.binary(item.kind == Item::Binary);
      std::size_t n = 0;
      std::tie(ec, n) =
          co_await ws_.async_write(asio::buffer(item.data), asio::as_tuple(asio::use_awaitable));
    }
    ++write_gen_;  // a time-out that fires from now on is stale
    timer_.cancel();
    if (item.kind == Item::Close) {
      open_ = false;
      note_peer_close();
      keepalive_timer_.cancel();
      if (ec) abort();
      co_return !ec;
    }
    if (ec) abort();
    co_return !ec;
  }

  // Holds only a weak reference between wake-ups: dropping the socket ends the loop.
  static awaitable<void> keepalive(std::weak_ptr<BeastWebSocket> weak,
                                   std::chrono::milliseconds interval,
                                   std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    auto next_ping = clock::now() + interval;
    clock::time_point ping_at{};
    for (;;) {
      asio::steady_timer* timer = nullptr;
      {
        auto self = weak.lock();
        if (!self || !self->open_) co_return;
        auto wake = next_ping;
        if (self->awaiting_pong_) wake = std::min(wake, ping_at + timeout);
        timer = &self->keepalive_timer_;
        timer->expires_at(wake);
      }
      // The timer lives in the socket; its destruction completes this wait with an error.
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      auto self = weak.lock();
      if (ec || !self || !self->open_) co_return;
      const auto now = clock::now();
      if (self->awaiting_pong_ && now >= ping_at + timeout) {
        self->abort();
        co_return;
      }
      if (now >= next_ping) {
        next_ping = now + interval;
        if (!self->awaiting_pong_ && !self->closing_) {
          self->awaiting_pong_ = true;
          ping_at = now;
          self->queue_.push_back(Item{Item::Ping, {}, 0, nullptr});
          self->kick();
        }
      }
    }
  }

  static constexpr std::size_t kWriteBufferBytes = 32u << 10;
  static constexpr std::size_t kReadBufferBytes = 16u << 10;
  static constexpr std::size_t kReadBufferKeep = 1u << 20;  // larger is released after use

  ws_type ws_;
  WsOptions opts_;
  boost::beast::flat_buffer read_buffer_;
  asio::steady_timer timer_;  // the time-out of the write in progress
  asio::steady_timer keepalive_timer_{ws_.get_executor()};
  bool awaiting_pong_ = false;
  std::deque<Item> queue_;
  std::uint64_t write_gen_ = 0;
  bool writing_ = false;
  bool open_ = true;
  bool closing_ = false;
  std::optional<int> close_code_;
  std::string close_reason_;
};

}  // namespace net::detail
