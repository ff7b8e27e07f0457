#include "net/ws_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "net/use_tuple.h"
#include "websocket/frame.h"

namespace net::detail {

namespace {

using steady = std::chrono::steady_clock;

// ---- transports

namespace ad = boost::asio::detail;

// Asio's reactor keeps a socket registered for edge-triggered readiness and reads at once when the
// next read is asked for, taking a stream socket for drained only after a read of 0 bytes: each
// short read costs one more read that finds nothing. The kernel can say whether a read emptied
// the socket: with TCP_INQ every read carries the bytes left behind (not 0 once the peer's FIN is
// in, so that a close that came with the data is still read). This read hands that to the reactor,
// which after a read that left nothing waits for the next readiness edge before reading again.
class DrainingReadBase : public ad::reactor_op {
 public:
  DrainingReadBase(int fd, bool inq, asio::mutable_buffer buf, func_type complete)
      : ad::reactor_op(error_code(), &DrainingReadBase::do_perform, complete),
        fd_(fd),
        inq_(inq),
        buf_(buf) {}

  static status do_perform(ad::reactor_op* base) {
    auto* o = static_cast<DrainingReadBase*>(base);
    iovec iov{o->buf_.data(), o->buf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (o->inq_) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    ssize_t n;
    do {
      n = ::recvmsg(o->fd_, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = error_code(errno, asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) {
      o->ec_ = asio::error::eof;
      return done_and_exhausted;
    }
    if (!o->inq_) return done;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int left;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left == 0 ? done_and_exhausted : done;
      }
    }
    return done;
  }

 private:
  int fd_;
  bool inq_;
  asio::mutable_buffer buf_;
};

template <typename Handler, typename IoExecutor>
class DrainingRead final : public DrainingReadBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainingRead);

  DrainingRead(int fd, bool inq, asio::mutable_buffer buf, Handler& handler, const IoExecutor& ex)
      : DrainingReadBase(fd, inq, buf, &DrainingRead::do_complete),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  // As Asio's own reads complete: the memory freed before the handler runs.
  static void do_complete(void* owner, ad::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<DrainingRead*>(base);
    ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder2<Handler, error_code, std::size_t> handler(o->handler_, o->ec_,
                                                          o->bytes_transferred_);
    p.h = ad::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Cancels a pending DrainingRead through the handler's cancellation slot.
class DrainingReadCancel {
 public:
  DrainingReadCancel(ad::reactor* r, ad::reactor::per_descriptor_data* data, int fd)
      : reactor_(r), data_(data), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, ad::reactor::read_op, this);
  }

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  int fd_;
};

// A TCP socket whose reads say when they emptied it.
class DrainingSocket : public asio::ip::tcp::socket {
 public:
  explicit DrainingSocket(asio::ip::tcp::socket&& s) : asio::ip::tcp::socket(std::move(s)) {
    int one = 1;
    inq_ = ::setsockopt(native_handle(), SOL_TCP, TCP_INQ, &one, sizeof one) == 0;
  }

  // As async_read_some; `buf` must not be empty.
  template <typename Token>
  auto async_read_draining(asio::mutable_buffer buf, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buf](auto handler) { start_read(std::move(handler), buf); }, token);
  }

 private:
  template <typename Handler>
  void start_read(Handler handler, asio::mutable_buffer buf) {
    auto& impl = impl_.get_implementation();
    auto& reactor = asio::use_service<ad::reactor>(impl_.get_service().context());
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    using Op = DrainingRead<Handler, asio::any_io_executor>;
    typename Op::ptr p = {ad::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, inq_, buf, handler, impl_.get_executor());
    if (slot.is_connected())
      p.p->cancellation_key_ =
          &slot.template emplace<DrainingReadCancel>(&reactor, &impl.reactor_data_, impl.socket_);
    reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation,
                     true);
    p.v = p.p = nullptr;
  }

  bool inq_ = false;
};

class TcpTransport final : public WsTransport {
 public:
  explicit TcpTransport(asio::ip::tcp::socket s) : socket_(std::move(s)) {
    error_code ec;
    // The reads below leave the descriptor's readiness to the reactor and never block.
    socket_.non_blocking(true, ec);
    // Messages go out whole: Nagle's algorithm would only hold back the tail of one until the
    // peer acknowledges the one before.
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    // The reactor reads at once while the last read left bytes behind; after one that emptied
    // the socket it waits for the next readiness edge, with the descriptor kept registered as
    // it is (a wait for readiness before each read would re-arm the registration, one more
    // system call for every message). A peer's close arrives as a read of 0 bytes.
    if (buf.size() == 0) co_return std::pair{error_code{}, std::size_t{0}};
    auto [ec, n] = co_await socket_.async_read_draining(buf, use_tuple);
    co_return std::pair{ec, n};
  }

  std::size_t write_now(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    const std::size_t n = socket_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
  }

  awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(socket_, bufs, use_tuple);
    (void)n;
    co_return ec;
  }

  void shutdown_send() override {
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  void close() override {
    error_code ec;
    socket_.close(ec);
  }

 private:
  DrainingSocket socket_;
};

// ---- framing helpers

using enum halvo::websocket::Opcode;

constexpr std::size_t kMaxHeader = halvo::websocket::kMaxFrameHeader;

std::size_t write_header(char* out, std::uint8_t opcode, std::size_t len, const std::uint8_t* key) {
  return halvo::websocket::write_frame_header(reinterpret_cast<std::uint8_t*>(out), opcode, len,
                                              key);
}

void apply_mask(char* data, std::size_t n, const std::uint8_t* key, std::size_t offset) {
  halvo::websocket::apply_mask(reinterpret_cast<std::uint8_t*>(data), n, key, offset);
}

// Mask keys come from the strong generator, a few thousand at a time.
void next_mask_key(std::uint8_t* key) {
  thread_local std::array<std::uint8_t, 4096> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
      throw std::runtime_error("no random bytes for the WebSocket mask");
    used = 0;
  }
  std::memcpy(key, pool.data() + used, 4);
  used += 4;
}

// How far `s` is made of whole, valid UTF-8 sequences; npos when it holds an invalid one. An
// unfinished sequence at the end counts as invalid only when `final`; its bytes so far must fit.
std::size_t utf8_prefix(std::string_view s, bool final) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      if ((v & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c == 0xe0) {
      len = 3, lo = 0xa0;
    } else if (c == 0xed) {
      len = 3, hi = 0x9f;  // no encoded surrogates
    } else if (c >= 0xe1 && c <= 0xef) {
      len = 3;
    } else if (c == 0xf0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xf1 && c <= 0xf3) {
      len = 4;
    } else if (c == 0xf4) {
      len = 4, hi = 0x8f;  // nothing past U+10FFFF
    } else {
      return std::string_view::npos;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return final ? std::string_view::npos : i;
      const unsigned b = p[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return std::string_view::npos;
    }
    i += len;
  }
  return i;
}

std::string close_payload(int code, std::string_view reason) {
  if (code == 0) return {};
  std::string p;
  p += static_cast<char>((code >> 8) & 0xff);
  p += static_cast<char>(code & 0xff);
  // A control frame holds 125 bytes: the reason is cut at a whole character.
  if (reason.size() > 123) {
    reason = reason.substr(0, 123);
    while (!reason.empty() && utf8_prefix(reason, true) != reason.size()) reason.remove_suffix(1);
  }
  p += reason;
  return p;
}

// ---- the connection

// A coroutine waiting for its message to be written. Most writes finish before their sender
// would wait, so the timer that it waits on is made only when it has to.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : ex(ex) {}
  awaitable<void> wait() {
    if (done) co_return;
    timer.emplace(ex, steady::time_point::max());
    co_await timer->async_wait(use_tuple);
  }
  void finish(bool written) {
    done = true;
    ok = written;
    if (timer) timer->cancel();
  }
  const asio::any_io_executor& ex;
  std::optional<asio::steady_timer> timer;
  bool done = false;
  bool ok = false;
};

struct Item {
  std::uint8_t opcode;
  std::string payload;
  Waiter* waiter;  // lives in the frame of the coroutine that awaits this write
};

class Conn final : public WsConnection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::unique_ptr<WsTransport> t, WsOptions opts, std::string initial)
      : t_(std::move(t)), opts_(opts), ex_(t_->executor()) {
    rbuf_.resize(std::max(kReadBufferBytes, initial.size()));
    std::memcpy(rbuf_.data(), initial.data(), initial.size());
    rend_ = initial.size();
    last_rx_ = steady::now();
  }

  void start() {
    if (opts_.idle_timeout) {
      asio::co_spawn(ex_, idle_loop(weak_from_this(), *opts_.idle_timeout), asio::detached);
    }
  }

  // ---- WebSocket

  awaitable<std::optional<WsMessage>> read() override {
    auto self = shared_from_this();
    if (!open_ || reading_) co_return std::nullopt;
    reading_ = true;
    auto m = co_await read_message();
    reading_ = false;
    if (!m) reader_end_.cancel();
    co_return m;
  }

  awaitable<bool> send_text(std::string text) override { return send(kText, std::move(text)); }
  awaitable<bool> send_binary(std::string data) override {
    return send(kBinary, std::move(data));
  }

  bool post_text(std::string text) override {
    if (!is_open() || queue_.size() >= opts_.send_queue) return false;
    queue_.push_back(Item{kText, std::move(text), nullptr});
    flush_soon();
    return true;
  }

  awaitable<void> close(int code = 1000, std::string reason = {}) override {
    auto self = shared_from_this();
    if (!is_open() || close_queued_) co_return;
    closing_ = true;
    close_queued_ = true;
    Waiter w(ex_);
    queue_.push_back(Item{kClose, close_payload(code, reason), &w});
    if (!writing_) write_queued();
    co_await w.wait();
    if (!w.ok || !transport_open_) co_return;
    if (peer_closed_) co_return finish();
    // Our Close is out: wait (bounded) for the peer's, reading here unless a reader is running.
    close_timer_.expires_after(opts_.close_timeout);
    close_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->abort();
    });
    if (reading_) {
      reader_end_.expires_at(steady::time_point::max());
      co_await reader_end_.async_wait(use_tuple);
    } else {
      reading_ = true;
      while (co_await read_message()) {
      }
      reading_ = false;
    }
    close_timer_.cancel();
    finish();
  }

  bool is_open() const override { return open_ && !closing_; }
  std::optional<int> close_code() const override { return close_code_; }
  std::string close_reason() const override { return close_reason_; }
  std::size_t queued() const override { return queue_.size(); }

  // ---- WsConnection

  void start_keepalive(std::chrono::milliseconds interval,
                       std::chrono::milliseconds timeout) override {
    asio::co_spawn(ex_, ping_loop(weak_from_this(), interval, timeout), asio::detached);
  }

  void close_soon(int code) override {
    if (!is_open()) return;
    asio::co_spawn(ex_, close(code), asio::detached);
  }

  void abort() override {
    open_ = false;
    if (transport_open_) {
      transport_open_ = false;
      t_->close();
    }
    keepalive_timer_.cancel();
    close_timer_.cancel();
    reader_end_.cancel();
  }

 private:
  static constexpr std::size_t kReadBufferBytes = 64u << 10;
  static constexpr std::size_t kCopyBytes = 2048;    // smaller payloads are copied into the batch
  static constexpr std::size_t kBatchBytes = 256u << 10;
  static constexpr std::size_t kBatchItems = 512;
  static constexpr std::size_t kBatchLarge = 24;     // payloads referenced in place, per write
  static constexpr std::chrono::milliseconds kLinger{1000};
  static constexpr std::size_t kLingerBytes = 1u << 20;

  // ---- writing

  awaitable<bool> send(std::uint8_t opcode, std::string payload) {
    auto self = shared_from_this();
    if (!is_open()) co_return false;
    Waiter w(ex_);
    queue_.push_back(Item{opcode, std::move(payload), &w});
    // Nothing else waiting: write at once, and usually finish without suspending.
    if (!writing_ && !flush_posted_) write_queued();
    co_await w.wait();
    co_return w.ok;
  }

  // Queues a control frame (ping, pong, or the Close that answers the peer's).
  void send_control(std::uint8_t opcode, std::string payload) {
    if (!transport_open_ || close_queued_) return;
    if (opcode == kClose) close_queued_ = true;
    queue_.push_back(Item{opcode, std::move(payload), nullptr});
    flush_soon();
  }

  // Messages queued in this turn of the loop go out together, in one write.
  void flush_soon() {
    if (writing_ || flush_posted_) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      if (!self->writing_) self->write_queued();
    });
  }

  // Writes the queue in batches while the socket takes them at once; the rest of a batch that
  // did not fit goes on in the background, bounded by the write time-out.
  void write_queued() {
    while (!writing_ && !queue_.empty()) {
      if (!transport_open_) return fail_queued();
      build_batch();
      error_code ec;
      const std::size_t n = t_->write_now(bufs_, ec);
      if (ec) {
        abort();
        complete_batch(false);
        return fail_queued();
      }
      if (n == batch_bytes_) {
        complete_batch(true);
        continue;
      }
      consume(n);
      writing_ = true;
      asio::co_spawn(ex_, write_rest(shared_from_this()), asio::detached);
    }
  }

  awaitable<void> write_rest(std::shared_ptr<Conn> self) {
    (void)self;
    const std::uint64_t gen = ++write_gen_;
    write_timer_.expires_after(opts_.write_timeout);
    write_timer_.async_wait([weak = weak_from_this(), gen](error_code ec) {
      auto s = weak.lock();
      if (!ec && s && s->write_gen_ == gen) s->abort();
    });
    const error_code ec = co_await t_->write(bufs_);
    ++write_gen_;  // a time-out that fires from now on is stale
    write_timer_.cancel();
    if (ec) abort();
    complete_batch(!ec);
    writing_ = false;
    if (ec) co_return fail_queued();
    write_queued();
  }

  void build_batch() {
    batch_.clear();
    bufs_.clear();
    std::size_t bytes = 0, large = 0, stage = 0;
    while (!queue_.empty() && batch_.size() < kBatchItems && bytes < kBatchBytes) {
      const bool big = queue_.front().payload.size() > kCopyBytes;
      if (big && large == kBatchLarge) break;
      large += big ? 1 : 0;
      bytes += queue_.front().payload.size();
      stage += kMaxHeader + (big ? 0 : queue_.front().payload.size());
      batch_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (batch_.back().opcode == kClose) break;  // nothing follows a Close
    }
    stage_.resize(stage);
    char* base = stage_.data();
    std::size_t pos = 0, seg = 0;
    for (auto& item : batch_) {
      std::uint8_t key[4];
      if (opts_.client) next_mask_key(key);
      std::string& p = item.payload;
      pos += write_header(base + pos, item.opcode, p.size(), opts_.client ? key : nullptr);
      if (p.size() <= kCopyBytes) {
        std::memcpy(base + pos, p.data(), p.size());
        if (opts_.client) apply_mask(base + pos, p.size(), key, 0);
        pos += p.size();
      } else {
        if (opts_.client) apply_mask(p.data(), p.size(), key, 0);
        bufs_.emplace_back(base + seg, pos - seg);
        bufs_.emplace_back(p.data(), p.size());
        seg = pos;
      }
    }
    if (pos > seg) bufs_.emplace_back(base + seg, pos - seg);
    batch_bytes_ = asio::buffer_size(bufs_);
  }

  // Drops the first `n` bytes of the batch's buffers (written already).
  void consume(std::size_t n) {
    std::size_t i = 0;
    while (i < bufs_.size() && n >= bufs_[i].size()) n -= bufs_[i++].size();
    bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!bufs_.empty()) bufs_[0] += n;
  }

  void complete_batch(bool ok) {
    bool close_went = false;
    for (auto& item : batch_) {
      if (item.opcode == kClose && ok) close_went = true;
      if (item.waiter) item.waiter->finish(ok);
    }
    batch_.clear();
    if (close_went) {
      close_sent_ = true;
      // The handshake is complete, or we are failing the connection: end the transport.
      if (peer_closed_ || failing_) finish();
    }
  }

  void fail_queued() {
    for (auto& item : queue_) {
      if (item.waiter) item.waiter->finish(false);
    }
    queue_.clear();
  }

  // After the closing handshake (or the Close that fails the connection): ends our side, then
  // reads what the peer still sends until it ends its side too, bounded, so that unread bytes do
  // not turn the close into a reset that could take our Close with it.
  void finish() {
    open_ = false;
    keepalive_timer_.cancel();
    close_timer_.cancel();
    reader_end_.cancel();
    if (!transport_open_ || draining_) return;
    draining_ = true;
    t_->shutdown_send();
    asio::co_spawn(ex_, drain(shared_from_this()), asio::detached);
  }

  static awaitable<void> drain(std::shared_ptr<Conn> self) {
    asio::steady_timer deadline(self->ex_);
    deadline.expires_after(std::min<std::chrono::milliseconds>(self->opts_.close_timeout, kLinger));
    deadline.async_wait([weak = std::weak_ptr<Conn>(self)](error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->abort();
    });
    for (std::size_t total = 0; total < kLingerBytes && self->transport_open_;) {
      auto [ec, n] = co_await self->t_->read_some(asio::buffer(self->rbuf_));
      if (ec) break;
      total += n;
    }
    deadline.cancel();
    self->abort();
  }

  // ---- reading

  std::size_t buffered() const { return rend_ - rpos_; }
  const std::uint8_t* rdata() const {
    return reinterpret_cast<const std::uint8_t*>(rbuf_.data()) + rpos_;
  }

  // Reads more bytes into the buffer; false when the transport has ended.
  awaitable<bool> fill() {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
    } else if (rend_ == rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    if (!transport_open_) co_return false;
    auto [ec, n] = co_await t_->read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (ec) co_return false;
    rend_ += n;
    last_rx_ = steady::now();
    co_return true;
  }

  // Fails the connection: a Close with `code`, then the transport ends.
  void fail(int code) {
    open_ = false;
    closing_ = true;
    failing_ = true;
    if (close_sent_) return finish();
    if (!close_queued_) send_control(kClose, close_payload(code, {}));
  }

  // The next data message; handles control frames on the way. nullopt once closed or failed.
  awaitable<std::optional<WsMessage>> read_message() {
    for (;;) {
      if (!open_ && !closing_) co_return std::nullopt;
      if (failing_ || peer_closed_ || !transport_open_) co_return std::nullopt;
      if (!in_frame_) {
        if (buffered() < 2) {
          if (!co_await fill()) co_return lost();
          continue;
        }
        const std::uint8_t* p = rdata();
        const bool fin = p[0] & 0x80;
        const std::uint8_t opcode = p[0] & 0x0f;
        const bool masked = p[1] & 0x80;
        std::uint64_t len = p[1] & 0x7f;
        const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
        const std::size_t need = 2 + ext + (masked ? 4 : 0);
        if (buffered() < need) {
          if (!co_await fill()) co_return lost();
          continue;
        }
        if (len == 126) {
          len = (std::uint64_t(p[2]) << 8) | p[3];
        } else if (len == 127) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        }
        const bool control = opcode >= 8;
        const bool known = opcode <= kBinary || (opcode >= kClose && opcode <= kPong);
        if ((p[0] & 0x70) || !known || (control && (!fin || len > 125)) ||
            masked == opts_.client || (len >> 63)) {
          fail(1002);
          co_return std::nullopt;
        }
        if (!control && (opcode == kContinuation) != in_message_) {
          fail(1002);  // a continuation with nothing to continue, or a new message inside one
          co_return std::nullopt;
        }
        if (!control && msg_.size() + len > opts_.max_message_bytes) {
          fail(1009);
          co_return std::nullopt;
        }
        if (masked) std::memcpy(key_, p + 2 + ext, 4);
        rpos_ += need;
        in_frame_ = true;
        frame_fin_ = fin;
        frame_opcode_ = opcode;
        frame_masked_ = masked;
        frame_left_ = len;
        frame_done_ = 0;
        if (control) {
          control_.clear();
        } else if (opcode != kContinuation) {
          in_message_ = true;
          msg_binary_ = opcode == kBinary;
          msg_.clear();
          utf8_done_ = 0;
        }
      }

      // The payload, as far as it has arrived.
      std::string& dest = frame_opcode_ >= 8 ? control_ : msg_;
      while (frame_left_ > 0) {
        if (buffered() == 0) {
          if (!co_await fill()) co_return lost();
          continue;
        }
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, buffered()));
        const std::size_t at = dest.size();
        dest.append(reinterpret_cast<const char*>(rdata()), take);
        if (frame_masked_) apply_mask(dest.data() + at, take, key_, frame_done_);
        rpos_ += take;
        frame_left_ -= take;
        frame_done_ += take;
      }
      in_frame_ = false;

      if (frame_opcode_ >= 8) {
        if (!on_control()) co_return std::nullopt;
        continue;
      }
      if (!msg_binary_) {
        const std::size_t ok = utf8_prefix(std::string_view(msg_).substr(utf8_done_), frame_fin_);
        if (ok == std::string_view::npos) {
          fail(1007);
          co_return std::nullopt;
        }
        utf8_done_ += ok;
      }
      if (!frame_fin_) continue;
      in_message_ = false;
      WsMessage m;
      m.binary = msg_binary_;
      m.data = std::move(msg_);
      msg_ = std::string();
      co_return m;
    }
  }

  // False when the frame ended the stream (a Close) or failed it.
  bool on_control() {
    if (frame_opcode_ == kPing) {
      if (!closing_) send_control(kPong, control_);
      return true;
    }
    if (frame_opcode_ == kPong) {
      awaiting_pong_ = false;
      return true;
    }
    // Close
    int code = 1005;  // no status code in the frame
    std::string reason;
    if (control_.size() == 1) {
      fail(1002);
      return false;
    }
    if (control_.size() >= 2) {
      code = (static_cast<std::uint8_t>(control_[0]) << 8) | static_cast<std::uint8_t>(control_[1]);
      if (!valid_close_code(code)) {
        fail(1002);
        return false;
      }
      reason = control_.substr(2);
      if (!valid_utf8(reason)) {
        fail(1007);
        return false;
      }
    }
    close_code_ = code;
    close_reason_ = std::move(reason);
    peer_closed_ = true;
    open_ = false;
    keepalive_timer_.cancel();
    if (close_sent_) {
      finish();
    } else if (!close_queued_) {
      closing_ = true;
      send_control(kClose, close_payload(code == 1005 ? 0 : code, {}));
    }
    return false;
  }

  // The transport ended without a closing handshake.
  std::optional<WsMessage> lost() {
    abort();
    return std::nullopt;
  }

  // ---- liveness

  // Pings when the peer has been silent for half of `idle`; drops it after all of it.
  static awaitable<void> idle_loop(std::weak_ptr<Conn> weak, std::chrono::milliseconds idle) {
    steady::time_point pinged_for{};
    for (;;) {
      asio::steady_timer* timer = nullptr;
      {
        auto s = weak.lock();
        if (!s || !s->transport_open_) co_return;
        const auto now = steady::now();
        const auto rx = s->last_rx_;
        if (now - rx >= idle) {
          s->abort();
          co_return;
        }
        if (now - rx >= idle / 2 && pinged_for != rx) {
          pinged_for = rx;
          s->send_control(kPing, {});
        }
        timer = &s->keepalive_timer_;
        timer->expires_at(pinged_for == rx ? rx + idle : rx + idle / 2);
      }
      // The timer lives in the socket; its destruction completes this wait with an error.
      auto [ec] = co_await timer->async_wait(use_tuple);
      if (ec) co_return;
    }
  }

  static awaitable<void> ping_loop(std::weak_ptr<Conn> weak, std::chrono::milliseconds interval,
                                   std::chrono::milliseconds timeout) {
    auto next_ping = steady::now() + interval;
    steady::time_point ping_at{};
    for (;;) {
      asio::steady_timer* timer = nullptr;
      {
        auto s = weak.lock();
        if (!s || !s->open_) co_return;
        auto wake = next_ping;
        if (s->awaiting_pong_) wake = std::min(wake, ping_at + timeout);
        timer = &s->keepalive_timer_;
        timer->expires_at(wake);
      }
      auto [ec] = co_await timer->async_wait(use_tuple);
      auto s = weak.lock();
      if (ec || !s || !s->open_) co_return;
      const auto now = steady::now();
      if (s->awaiting_pong_ && now >= ping_at + timeout) {
        s->abort();
        co_return;
      }
      if (now >= next_ping) {
        next_ping = now + interval;
        if (!s->awaiting_pong_ && !s->closing_) {
          s->awaiting_pong_ = true;
          ping_at = now;
          s->send_control(kPing, {});
        }
      }
    }
  }

  std::unique_ptr<WsTransport> t_;
  WsOptions opts_;
  asio::any_io_executor ex_;

  bool open_ = true;            // messages can still be read
  bool closing_ = false;        // a Close is queued or sent by us, or the connection is failing
  bool close_queued_ = false;
  bool close_sent_ = false;
  bool peer_closed_ = false;
  bool failing_ = false;
  bool transport_open_ = true;
  bool draining_ = false;
  std::optional<int> close_code_;
  std::string close_reason_;

  // writing
  std::deque<Item> queue_;
  std::vector<Item> batch_;
  std::string stage_;  // frame headers and small payloads of the batch
  std::vector<asio::const_buffer> bufs_;
  std::size_t batch_bytes_ = 0;
  bool writing_ = false;
  bool flush_posted_ = false;
  std::uint64_t write_gen_ = 0;
  asio::steady_timer write_timer_{ex_};

  // reading
  std::string rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  bool reading_ = false;
  bool in_frame_ = false;
  bool frame_fin_ = false;
  bool frame_masked_ = false;
  std::uint8_t frame_opcode_ = 0;
  std::uint64_t frame_left_ = 0;
  std::size_t frame_done_ = 0;
  std::uint8_t key_[4] = {};
  bool in_message_ = false;
  bool msg_binary_ = false;
  std::string msg_;
  std::size_t utf8_done_ = 0;
  std::string control_;
  steady::time_point last_rx_;

  asio::steady_timer close_timer_{ex_};
  asio::steady_timer reader_end_{ex_};
  asio::steady_timer keepalive_timer_{ex_};
  bool awaiting_pong_ = false;
};

}  // namespace

std::unique_ptr<WsTransport> tcp_transport(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}

WsConnectionPtr make_websocket(std::unique_ptr<WsTransport> transport, WsOptions opts,
                               std::string initial) {
  auto c = std::make_shared<Conn>(std::move(transport), opts, std::move(initial));
  c->start();
  return c;
}

bool valid_ws_key(std::string_view key) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return key.size() == 24 && key.ends_with("==") &&
         key.substr(0, 22).find_first_not_of(kAlphabet) == std::string_view::npos;
}

std::string ws_accept_key(std::string_view key) { return halvo::websocket::accept_key(key); }

std::string new_ws_key() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the key");
  return halvo::websocket::base64(raw, sizeof raw);
}

bool valid_utf8(std::string_view s) { return utf8_prefix(s, true) == s.size(); }

bool valid_close_code(int code) {
  if (code >= 3000 && code <= 4999) return true;  // registered and private codes
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013:
      return true;
    default:
      return false;
  }
}

}  // namespace net::detail
