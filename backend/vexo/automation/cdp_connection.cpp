/*
 * Carries DevTools commands and events as JSON over a pipe pair or a WebSocket. call() files a
 * Pending under a new id in pending_, writes the message and sleeps. read_loop() hands incoming
 * texts to dispatch(), which wakes the command with the matching id or passes an event to the
 * subscribed handlers. watch_deadlines() fails commands whose time is up, and close() fails those
 * still waiting. These coroutines share the maps and flags without a lock, so a connection must be
 * used from one thread or strand.
 */
#include "vexo/automation/cdp_connection.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>

#include "net/fd.h"
#include "net/runtime.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::automation {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// NUL-terminated JSON texts on two pipe ends.
class PipeTransport final : public CdpTransport {
 public:
  PipeTransport(const asio::any_io_executor& ex, int read_fd, int write_fd, std::size_t max)
      : in_(ex, read_fd), out_(ex, write_fd), max_(max) {}

  asio::awaitable<std::optional<std::string>> read() override {
    for (;;) {
      if (!ready_.empty() && !overflow_) {
        std::string m = std::move(ready_.front());
        ready_.pop_front();
        co_return m;
      }
      if (!in_.is_open()) co_return std::nullopt;
      // A read that took less than it could emptied the pipe: the next one waits for the
      // browser's next write instead of costing a read that finds nothing.
      if (drained_) {
        if (co_await in_.wait_readable()) {
          close();
          co_return std::nullopt;
        }
      }
      const net::FdRead r = co_await in_.read_some(chunk_.get(), kChunk);
      drained_ = !r.ec && r.n > 0 && r.n < kChunk;
      if (r.n > 0) split(std::string_view(chunk_.get(), r.n));
      // partial_ is checked too, so a message that has not ended yet cannot grow without limit
      // while its NUL is awaited.
      if (overflow_ || partial_.size() > max_) {
        spdlog::warn("DevTools message over {} bytes: connection closed", max_);
        close();
        co_return std::nullopt;
      }
      // The end is acted on only when the queue is empty, so messages that arrived together with
      // it are still handed out first.
      if (r.ec && ready_.empty()) {
        close();
        co_return std::nullopt;
      }
    }
  }

  asio::awaitable<bool> write(std::string message) override {
    message.push_back('\0');
    // A long write can suspend midway, so the lock keeps a second message from landing between its
    // bytes. Whether the pipe is open is asked after the wait, as it may have closed meanwhile.
    auto guard = co_await utils::scoped_lock(write_lock_);
    if (!out_.is_open()) co_return false;
    const auto ec = co_await out_.write_all(message);
    co_return !ec;
  }

  void close() override {
    in_.close();
    out_.close();
  }

 private:
  // Cuts the bytes at each NUL and keeps the tail for the next read: with "x" in partial_, the
  // bytes "ab", NUL, "cd" queue "xab" and leave "cd".
  void split(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto nul = bytes.find('\0');
      if (nul == std::string_view::npos) {
        partial_.append(bytes);
        return;
      }
      partial_.append(bytes.substr(0, nul));
      if (partial_.size() > max_) overflow_ = true;
      if (!overflow_) ready_.push_back(std::move(partial_));
      partial_.clear();
      bytes.remove_prefix(nul + 1);
    }
  }

  // The read buffer lives with the transport, not in each read's coroutine frame.
  static constexpr std::size_t kChunk = 65536;
  net::AsyncFd in_;
  net::AsyncFd out_;
  std::size_t max_;
  std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(kChunk);
  bool drained_ = false;
  std::string partial_;
  std::deque<std::string> ready_;
  bool overflow_ = false;
  utils::AsyncMutex write_lock_;
};

// Takes the pointer by value so that the socket lives until the close has finished, even when the
// transport is gone.
asio::awaitable<void> close_socket(net::WebSocketPtr ws) { co_await ws->close(); }

class WebSocketTransport final : public CdpTransport {
 public:
  explicit WebSocketTransport(net::WebSocketPtr ws) : ws_(std::move(ws)) {}

  asio::awaitable<std::optional<std::string>> read() override {
    auto m = co_await ws_->read();
    if (!m) co_return std::nullopt;
    co_return std::move(m->data);
  }
  asio::awaitable<bool> write(std::string message) override {
    co_return co_await ws_->send_text(std::move(message));
  }
  void close() override {
    if (ws_->is_open()) net::spawn("DevTools socket close", close_socket(ws_));
  }

 private:
  net::WebSocketPtr ws_;
};

constexpr const char* kClosed = "CDP connection closed";

}  // namespace

std::unique_ptr<CdpTransport> pipe_transport(const asio::any_io_executor& ex, int read_fd,
                                             int write_fd, std::size_t max_message) {
  return std::make_unique<PipeTransport>(ex, read_fd, write_fd, max_message);
}

std::unique_ptr<CdpTransport> websocket_transport(net::WebSocketPtr ws) {
  return std::make_unique<WebSocketTransport>(std::move(ws));
}

// The state of one waiting command. The map and the call share it, so it can leave pending_ while
// call() still has to read the outcome. done is set before wake is cancelled, because call() uses
// it to tell an outcome from a cancelled wait.
struct CdpConnection::Pending {
  explicit Pending(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;  // never expires: the reply, a failure or the time-out cancels it
  bool done = false;
  json::object result;
  std::string error;  // set: the command failed with this text
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::duration timeout{};
  std::string method;
};

CdpConnection::CdpConnection(std::unique_ptr<CdpTransport> transport, Options options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

CdpConnection::~CdpConnection() = default;

std::shared_ptr<CdpConnection> CdpConnection::open(const asio::any_io_executor& ex,
                                                   std::unique_ptr<CdpTransport> transport,
                                                   Options options) {
  std::shared_ptr<CdpConnection> c(new CdpConnection(std::move(transport), std::move(options)));
  asio::co_spawn(ex, c->read_loop(), asio::detached);
  return c;
}

asio::awaitable<void> CdpConnection::read_loop() {
  auto self = shared_from_this();  // the reader keeps the connection until it closes
  try {
    while (open_) {
      auto m = co_await transport_->read();
      // No message means that the transport has ended. The loop then reaches close(), so waiting
      // commands are failed rather than left asleep.
      if (!m) break;
      dispatch(*m);
    }
  } catch (const std::exception& e) {
    spdlog::debug("DevTools reader ended: {}", e.what());
  }
  close();
}

void CdpConnection::dispatch(const std::string& text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return;
  auto& o = v.get_object();
  if (const auto* id = o.if_contains("id"); id && id->is_int64()) {
    const auto it = pending_.find(id->get_int64());
    if (it == pending_.end()) return;  // nobody waits for it any more
    auto p = it->second;
    pending_.erase(it);
    if (const auto* err = o.if_contains("error")) {
      const auto* msg = err->is_object() ? err->get_object().if_contains("message") : nullptr;
      // An error object with the message "No target" gives "CDP error: No target"; without a text
      // message the whole error is put in as JSON.
      p->error = "CDP error: " + (msg && msg->is_string() ? std::string(msg->get_string())
                                                         : json::serialize(*err));
    } else if (const auto* r = o.if_contains("result"); r && r->is_object()) {
      p->result = std::move(o["result"].get_object());
    }
    // A reply without an error or a result object also ends the command, with an empty object as
    // its result.
    p->done = true;
    p->wake.cancel();
    return;
  }
  const auto* method = o.if_contains("method");
  if (!method || !method->is_string()) return;
  CdpEvent ev;
  ev.method = std::string(method->get_string());
  if (auto* params = o.if_contains("params"); params && params->is_object())
    ev.params = std::move(params->get_object());
  if (const auto* s = o.if_contains("sessionId"); s && s->is_string())
    ev.session_id = std::string(s->get_string());
  // A handler may unsubscribe itself or others: walk a copy.
  const auto handlers = handlers_;
  for (const auto& [hid, h] : handlers) {
    // Caught per handler, so one that throws a standard exception neither keeps the event from the
    // others nor ends the reader.
    try {
      h(ev);
    } catch (const std::exception& e) {
      spdlog::warn("DevTools event handler failed on {}: {}", ev.method, e.what());
    }
  }
}

void CdpConnection::fail_all(const std::string& why) {
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : waiting) {
    p->error = why;
    p->done = true;
    p->wake.cancel();
  }
}

void CdpConnection::close() {
  if (!open_) return;
  // Set before the rest, so that a second close() returns at once and new calls are refused.
  open_ = false;
  transport_->close();
  fail_all(kClosed);
  watchdog_signal_.emit(asio::cancellation_type::terminal);
}

// One task watches every command's deadline, sleeping until the earliest: a command costs no
// timer of its own, and a reply cancels nothing. It ends once nothing is pending when it wakes.
asio::awaitable<void> CdpConnection::watch_deadlines() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  while (open_ && !pending_.empty()) {
    const auto now = net::steady_now();
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto& p = *it->second;
      if (p.deadline > now) {
        earliest = std::min(earliest, p.deadline);
        ++it;
        continue;
      }
      // The cast cuts to whole seconds: a time-out of 2500 ms is reported as 2s.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(p.timeout).count();
      p.error = "No reply to " + p.method + " within " + std::to_string(secs) + "s";
      p.done = true;
      p.wake.cancel();
      it = pending_.erase(it);
    }
    if (pending_.empty()) break;
    watchdog_at_ = earliest;
    // Cut short when a command with an earlier deadline comes, or by close().
    co_await asio::co_spawn(ex, net::sleep_for(options_.sleep, earliest - now),
                            asio::bind_cancellation_slot(watchdog_signal_.slot(),
                                                         asio::as_tuple(asio::use_awaitable)));
  }
  // Lets the next call() start a fresh task. Nothing suspends between the last look at pending_
  // and this line, so no command can slip in unwatched.
  watchdog_running_ = false;
}

asio::awaitable<json::object> CdpConnection::send(std::string method, json::object params) {
  Command c;
  c.method = std::move(method);
  c.params = std::move(params);
  co_return co_await call(std::move(c));
}

asio::awaitable<json::object> CdpConnection::call(Command command) {
  if (!open_) throw CdpError(kClosed);
  // Declared before drop and therefore destroyed after it, so the connection still exists when
  // drop erases the entry.
  auto self = shared_from_this();
  const std::int64_t id = ++next_id_;
  json::object message;
  message["id"] = id;
  message["method"] = command.method;
  if (!command.params.empty()) message["params"] = std::move(command.params);
  if (!command.session_id.empty()) message["sessionId"] = command.session_id;
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<Pending>(ex);
  p->timeout = command.timeout.value_or(options_.timeout);
  p->deadline = net::steady_now() + p->timeout;
  p->method = std::move(command.method);
  // Filed before the write, because a reply can arrive while the write is suspended and dispatch()
  // discards ids it does not know.
  pending_[id] = p;
  // A call that ends in any way (cancelled too) takes its entry with it.
  struct Drop {
    CdpConnection* c;
    std::int64_t id;
    ~Drop() { c->pending_.erase(id); }
  } drop{this, id};
  if (!watchdog_running_) {
    watchdog_running_ = true;
    asio::co_spawn(ex, watch_deadlines(), asio::detached);
  } else if (p->deadline < watchdog_at_) {
    // With the task asleep until a deadline 30 s away, a command allowed only 5 s would otherwise
    // be failed far too late.
    watchdog_signal_.emit(asio::cancellation_type::terminal);
  }

  if (!co_await transport_->write(json::serialize(message))) {
    // One failed write ends the whole connection, so the other waiting commands fail with it.
    close();
    throw CdpError(kClosed);
  }
  // The outcome may already have come during the write. Its cancel() then found nobody waiting,
  // and a wait begun now on a timer that never expires would hang.
  if (!p->done) co_await p->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  // Waking without done means that the call itself was cancelled, since each outcome sets done
  // first.
  if (!p->done) throw boost::system::system_error(asio::error::operation_aborted);
  if (!p->error.empty()) throw CdpError(p->error);
  co_return std::move(p->result);
}

std::uint64_t CdpConnection::subscribe(EventHandler handler) {
  const auto id = ++next_handler_;
  // Ids count up and are not reused, so a late unsubscribe cannot remove someone else's handler.
  handlers_.emplace(id, std::move(handler));
  return id;
}

void CdpConnection::unsubscribe(std::uint64_t id) { handlers_.erase(id); }

}  // namespace vexo::automation
