/*
 * Matches outgoing JSON-RPC calls with their answers and runs the handlers for what the peer
 * sends. A call registers a shared wait state in `pending_` under its id, writes the message and
 * sleeps until that state is fired by an answer, by the time-out sweep or by the end of the
 * stream. One read loop takes message after message from the transport and hands each to
 * `dispatch`, which settles a waiting call, starts a reply coroutine or calls the notification
 * handler. Nothing here takes a lock: the state is shared by coroutines and timer callbacks that
 * must all run on one loop thread.
 */
#include "vexo/jsonrpc/jsonrpc.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/notice.h"
#include "net/runtime.h"

namespace vexo::jsonrpc {

namespace asio = boost::asio;
namespace json = boost::json;

// Held by both `pending_` and the coroutine in `request`, so it outlives the erasing of its map
// entry. Whoever settles it sets the flags and the result or error first and fires `done` last.
struct Peer::Waiting {
  explicit Waiting(const asio::any_io_executor& ex) : done(ex) {}
  net::Notice done;
  bool answered = false;
  bool timed_out = false;
  std::chrono::steady_clock::time_point deadline;
  json::value result;
  std::exception_ptr error;
};

// A timer per request would be set and cancelled with every call (a system call each time it
// is the loop's earliest); this one is set again only for an earlier deadline or when it fires.
struct Peer::Sweep {
  explicit Sweep(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool armed = false;
  std::chrono::steady_clock::time_point at;
  std::uint64_t generation = 0;  // a wait of an earlier setting is stale
};

Peer::Peer(std::unique_ptr<Transport> transport, Handlers handlers, Options options)
    : transport_(std::move(transport)), handlers_(std::move(handlers)), options_(std::move(options)) {}

Peer::~Peer() = default;

// Keeps the timer at the earliest deadline. If it is set for 10 s from now, a call with 30 ms
// moves it forward, and a following one with 60 ms returns early because 30 ms is already sooner.
void Peer::arm_sweep(std::chrono::steady_clock::time_point deadline) {
  if (!sweep_) sweep_ = std::make_unique<Sweep>(*ex_);
  if (sweep_->armed && sweep_->at <= deadline) return;
  sweep_->armed = true;
  sweep_->at = deadline;
  const std::uint64_t generation = ++sweep_->generation;
  sweep_->timer.expires_at(deadline);
  // Moving the expiry cancels the earlier wait, but its handler still runs. The error code is
  // ignored, and the generation captured here tells such a handler that it is out of date. The
  // weak pointer keeps a waiting timer from holding the peer alive.
  sweep_->timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code) {
    const auto self = weak.lock();
    if (!self || !self->sweep_ || self->sweep_->generation != generation) return;
    // Cleared before the sweep, since `arm_sweep` would otherwise take the old, past deadline as
    // still set and return.
    self->sweep_->armed = false;
    self->sweep();
  });
}

// Fails the requests whose time is up (a late answer then finds no id and is dropped), and
// sets the timer for the earliest of the others.
void Peer::sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& w = *it->second;
    if (!w.answered && w.deadline <= now) {
      w.timed_out = true;
      w.done.fire();
      // The waiting coroutine still owns its state, so only the id is forgotten here; its own
      // later erase finds nothing.
      it = pending_.erase(it);
      continue;
    }
    if (!w.answered && (!next || w.deadline < *next)) next = w.deadline;
    ++it;
  }
  if (next && !ended_) arm_sweep(*next);
}

void Peer::start(const asio::any_io_executor& ex) {
  if (started_) return;
  started_ = true;
  ex_ = ex;
  // `shared_from_this` needs the peer to be owned by a `shared_ptr` already, so it cannot be
  // started from its constructor.
  asio::co_spawn(ex, read_loop(shared_from_this()), asio::detached);
}

asio::awaitable<bool> Peer::send(std::string body) {
  if (ended_) co_return false;
  co_return co_await transport_->write(std::move(body));
}

asio::awaitable<json::value> Peer::request(std::string method, json::value params,
                                           std::chrono::steady_clock::duration timeout) {
  if (ended_) throw PeerGone(options_.gone);
  const std::int64_t id = ++last_id_;
  const auto ex = co_await asio::this_coro::executor;
  // A request may come before `start`, and the sweep timer needs an executor.
  if (!ex_) ex_ = ex;
  auto w = std::make_shared<Waiting>(ex);
  const auto now = std::chrono::steady_clock::now();
  // Adding a huge time-out to the present would overflow. With `duration::max()` the comparison
  // fails and the deadline becomes the latest time point instead.
  w->deadline = timeout < std::chrono::steady_clock::time_point::max() - now ? now + timeout
                                                                            : std::chrono::steady_clock::time_point::max();
  // Registered before the write, so an answer or the end of the stream that comes while the write
  // is suspended still finds the request.
  pending_[id] = w;
  arm_sweep(w->deadline);
  json::object msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  std::string body = json::serialize(msg);
  // Removes the entry on every way out, a failed write included. It uses a raw `this`, so the
  // caller must keep the peer alive until the request is over.
  struct Forget {
    Peer* p;
    std::int64_t id;
    ~Forget() { p->pending_.erase(id); }
  } forget{this, id};
  if (!co_await send(std::move(body))) throw PeerGone(ended_ ? options_.gone : "cannot write to the peer");
  while (!w->answered && !w->timed_out) co_await w->done.wait();
  if (!w->answered) throw Timeout("no answer to " + method + " in time");
  if (w->error) std::rethrow_exception(w->error);
  co_return std::move(w->result);
}

asio::awaitable<bool> Peer::notify(std::string method, json::value params) {
  json::object msg{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  co_return co_await send(json::serialize(msg));
}

void Peer::close() {
  transport_->close();
  end();
}

// Runs its body once, whether `close` or the read loop comes first. Entries stay in the map; each
// request's `Forget` removes its own as that coroutine finishes.
void Peer::end() {
  if (ended_) return;
  ended_ = true;
  if (sweep_) {
    // A timer handler already queued can no longer be cancelled, but the new generation makes it
    // return without sweeping.
    ++sweep_->generation;
    sweep_->armed = false;
    sweep_->timer.cancel();
  }
  for (auto& [id, w] : pending_) {
    if (w->answered) continue;
    w->answered = true;
    w->error = std::make_exception_ptr(PeerGone(options_.gone));
    w->done.fire();
  }
}

asio::awaitable<void> Peer::read_loop(std::shared_ptr<Peer> self) {
  (void)self;  // keeps the peer alive while it reads
  try {
    while (!ended_) {
      auto body = co_await transport_->read();
      if (!body) break;
      boost::system::error_code ec;
      auto v = json::parse(*body, ec);
      if (ec || !v.is_object()) continue;  // not a message: skipped
      dispatch(std::move(v));
    }
  } catch (const std::exception& e) {
    spdlog::debug("JSON-RPC reader error: {}", e.what());
  }
  end();
}

void Peer::dispatch(json::value message) {
  auto& o = message.as_object();
  const json::value* id = o.if_contains("id");
  const json::value* method = o.if_contains("method");
  if (method && method->is_string()) {
    json::value params = o.contains("params") ? o.at("params") : json::value(nullptr);
    if (id) {
      // Runs on its own, so the read loop goes on while the handler works, and a handler may
      // itself wait for an answer from the peer. An id of whatever type, null included, makes the
      // message a request.
      asio::co_spawn(*ex_, answer(shared_from_this(), *id, std::string(method->as_string()), std::move(params)),
                     asio::detached);
    } else if (handlers_.notification) {
      // An exception let through here would reach the read loop's catch and end the connection.
      try {
        handlers_.notification(method->as_string(), params);
      } catch (const std::exception& e) {
        spdlog::debug("JSON-RPC notification {} failed: {}", std::string(method->as_string()), e.what());
      }
    }
    return;
  }
  if (!id || !id->is_int64()) return;  // an answer to nothing we sent
  const auto it = pending_.find(id->as_int64());
  if (it == pending_.end() || it->second->answered) return;  // timed out, or answered already
  auto w = it->second;
  pending_.erase(it);
  w->answered = true;
  // `"error": null` counts as no error, and the result is taken.
  if (const auto* err = o.if_contains("error"); err && !err->is_null()) {
    // Each part falls back on its own: `{"code":-32000}` keeps its code and gets the default text,
    // while a bare string such as `"weird"` gives -32603 with the default text.
    std::string text = options_.default_error;
    int code = kInternalError;
    json::value data = nullptr;
    if (err->is_object()) {
      const auto& e = err->as_object();
      if (const auto* m = e.if_contains("message"); m && m->is_string() && !m->as_string().empty()) {
        text = m->as_string();
      }
      if (const auto* c = e.if_contains("code"); c && c->is_int64()) code = static_cast<int>(c->as_int64());
      if (const auto* d = e.if_contains("data")) data = *d;
    }
    w->error = std::make_exception_ptr(RpcError(code, std::move(text), std::move(data)));
  } else {
    w->result = o.contains("result") ? o.at("result") : json::value(nullptr);
  }
  w->done.fire();
}

asio::awaitable<void> Peer::answer(std::shared_ptr<Peer> self, json::value id, std::string method,
                                   json::value params) {
  (void)self;  // keeps the peer alive while it answers
  json::object reply{{"jsonrpc", "2.0"}, {"id", id}};
  std::optional<RpcError> failure;
  if (!handlers_.request) {
    failure.emplace(kMethodNotFound, "Method not found: " + method);
  } else {
    try {
      reply["result"] = co_await handlers_.request(method, std::move(params));
    } catch (const RpcError& e) {
      failure.emplace(e);
    } catch (const std::exception& e) {
      failure.emplace(kInternalError, e.what());
    }
  }
  if (failure) {
    json::object error{{"code", failure->code()}, {"message", failure->what()}};
    // The member is left out when there is no data, rather than sent as null.
    if (!failure->data().is_null()) error["data"] = failure->data();
    reply["error"] = std::move(error);
  }
  // The outcome of the write is not looked at: if the stream has ended meanwhile, the reply is
  // dropped.
  co_await send(json::serialize(reply));
}

}  // namespace vexo::jsonrpc
