/*
 * Keeps a WebSocket to the dictation service alive, sends audio up and announces the recognised
 * text that comes back. connect() opens the first socket and starts two tasks: the supervisor
 * reads messages and reconnects after a loss, and the watchdog closes a socket that takes audio
 * but returns no text, which the supervisor then sees as a loss. They share ws_, changed under
 * ws_lock_, and the times of the last connection, push and inbound text. closed_ is final: it is
 * checked again after waits, so that a socket opened too late is not kept. Each change of
 * connection state is broadcast as a health message.
 */
#include "vexo/senses/dictation_relay.h"

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include <cmath>

#include "net/client.h"
#include "net/runtime.h"
#include "net/url.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/proxy.h"
#include "vexo/senses/recap_timings.h"
#include "vexo/senses/transcription.h"

namespace vexo::senses {

namespace asio = boost::asio;
namespace json = boost::json;
using secs = std::chrono::duration<double>;

namespace {

// Why a send to the dictation socket failed while the socket was still open.
constexpr const char* kSendFailed = "the write failed or timed out";

// 8 x 1,048,576 = 8,388,608 bytes, the largest incoming message open_ws() allows.
constexpr std::size_t kMaxIncomingBytes = 8u << 20;

std::string fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The text of `key` in `o`, or nothing when it is absent or not a text.
const json::string* text_field(const json::object& o, std::string_view key) {
  // The pointer leads into `o` and is valid only as long as that object lives unchanged.
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

// Uses the error-code form of parse, so malformed text from the socket gives nothing instead of
// throwing.
std::optional<json::object> parse_object(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// Empty until one is set; open_ws() then falls back to resolve_dictation_ws_url(). Setting an
// empty resolver restores that fallback.
DictationUrlResolver& url_resolver() {
  static DictationUrlResolver r;
  return r;
}

}  // namespace

void set_dictation_url_resolver(DictationUrlResolver resolver) {
  url_resolver() = std::move(resolver);
}

// The scheme follows the backend's: https becomes wss and http becomes ws, with 8 and 7 being the
// lengths of the prefixes cut off. Any other prefix stays as it is. Trailing slashes go first so
// the path does not begin with two. A missing or empty language becomes "fr", and "EN" becomes
// "en".
std::string dictation_ws_url(std::string_view backend_url, std::string_view org_id,
                             std::string_view user_id, const std::optional<std::string>& language) {
  const std::string lang =
      halvo::text::ascii_lower(language && !language->empty() ? *language : "fr");
  std::string base(backend_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    base = "ws://" + base.substr(7);
  }
  return base + "/voice/dictation/" + net::url_encode(org_id) + "/" + net::url_encode(user_id) +
         "?language=" + net::url_encode(lang);
}

net::awaitable<std::optional<std::string>> resolve_dictation_ws_url(
    std::optional<std::string> language) {
  const std::string backend = config::settings().HALVO_BACKEND_URL;
  if (backend.empty()) co_return std::nullopt;
  // Signed out: no organisation lookup at all.
  const std::string user = llm::get_halvo_auth_client().user_id();
  if (user.empty()) co_return std::nullopt;
  auto client = llm::cloud_db_client();
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) co_return std::nullopt;
  // Both ids become parts of the URL path, so anything that is not a UUID stops here.
  if (!llm::is_uuid_text(*org) || !llm::is_uuid_text(user)) {
    spdlog::warn("Dictation: the organisation or user id is not a UUID; no dictation socket");
    co_return std::nullopt;
  }
  co_return dictation_ws_url(backend, *org, user, language);
}

json::object stream_health(const std::string& channel, const std::string& state,
                           const std::string& detail) {
  return json::object{{"type", "recap_stream_health"},
                      {"channel", channel},
                      {"state", state},
                      {"detail", detail},
                      {"ts", iso_utc(net::system_now())}};
}

// Relays must be owned by a shared_ptr, because start_tasks() and close() call shared_from_this().
std::shared_ptr<DictationRelay> DictationRelay::create(std::string source, std::string log_prefix,
                                                       std::optional<std::string> recap_id,
                                                       std::optional<std::string> language) {
  return std::shared_ptr<DictationRelay>(new DictationRelay(
      std::move(source), std::move(log_prefix), std::move(recap_id), std::move(language)));
}

// channel_ reads the member source_, as the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so source_ has to be declared before channel_.
DictationRelay::DictationRelay(std::string source, std::string log_prefix,
                               std::optional<std::string> recap_id,
                               std::optional<std::string> language)
    : source_(std::move(source)),
      channel_(source_ == "me" ? "mic" : "system"),
      recap_id_(std::move(recap_id)),
      language_(std::move(language)),
      log_prefix_(std::move(log_prefix)) {}

DictationRelay::~DictationRelay() = default;

// A failed broadcast is only logged, so that a health notice cannot break the connection work
// around it.
void DictationRelay::emit_stream_health(const std::string& state, const std::string& detail) {
  try {
    ws_manager().broadcast(stream_health(channel_, state, detail));
  } catch (const std::exception& e) {
    spdlog::warn("{} emit stream health failed: {}", log_prefix_, e.what());
  }
}

// Returns null on failure and does not throw for a failed lookup or connection. Having no URL, for
// instance when signed out, is silent here; errors are logged.
net::awaitable<net::WebSocketPtr> DictationRelay::open_ws() {
  std::optional<std::string> url;
  std::string error;
  try {
    if (const auto& resolver = url_resolver()) {
      url = co_await resolver(language_);
    } else {
      url = co_await resolve_dictation_ws_url(language_);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    spdlog::warn("{} dictation connect failed: {}", log_prefix_, error);
    co_return nullptr;
  }
  if (!url) co_return nullptr;
  const auto& t = recap_timings();
  net::WsConnectOptions opts;
  opts.max_message_bytes = kMaxIncomingBytes;
  opts.ping_interval = t.ping_interval;
  opts.pong_timeout = t.pong_timeout;
  opts.timeout = t.connect_timeout;
  net::WebSocketPtr ws;
  try {
    ws = co_await net::ws_connect(*url, opts);
  } catch (const std::exception& e) {
    // ClientError texts name scheme, host and port only, never the ids in the path.
    error = e.what();
  }
  if (!ws) spdlog::warn("{} dictation connect failed: {}", log_prefix_, error);
  co_return ws;
}

// Clearing the last inbound time makes the watchdog measure idleness from this connection. A stale
// value is thus not carried over to the new socket.
net::awaitable<void> DictationRelay::install(net::WebSocketPtr ws) {
  auto guard = co_await utils::scoped_lock(ws_lock_);
  ws_ = std::move(ws);
  connected_at_ = net::steady_now();
  last_inbound_at_.reset();
}

// The tasks start only after a successful first connection. When it fails nothing retries in the
// background, and the caller has to call again.
net::awaitable<bool> DictationRelay::connect() {
  if (closed_) co_return false;
  auto ws = co_await open_ws();
  if (!ws) {
    emit_stream_health("failed", "initial connect failed");
    co_return false;
  }
  // close() may have run while open_ws() was waiting; it could not see this socket, so it is
  // closed here.
  if (closed_) {
    co_await ws->close(1000);
    co_return false;
  }
  co_await install(std::move(ws));
  emit_stream_health("ok");
  start_tasks();
  co_return true;
}

void DictationRelay::start_tasks() {
  // The relay lives as long as its tasks: each coroutine frame holds a reference.
  auto supervisor = [](std::shared_ptr<DictationRelay> s) -> net::awaitable<void> {
    co_await s->supervisor_loop();
  };
  auto watchdog = [](std::shared_ptr<DictationRelay> s) -> net::awaitable<void> {
    co_await s->inbound_watchdog();
  };
  supervisor_task_ = net::Task::start(log_prefix_ + " supervisor", supervisor(shared_from_this()),
                                       net::FailureLog::Ended);
  watchdog_task_ = net::Task::start(log_prefix_ + " watchdog", watchdog(shared_from_this()),
                                     net::FailureLog::Ended);
}

// Each round makes sure there is a socket, reads it until it ends and then forgets it, so the next
// round reconnects. Failed attempts lengthen the count given to reconnect_delay(), and a success
// sets it back to 0.
net::awaitable<void> DictationRelay::supervisor_loop() {
  const auto& t = recap_timings();
  int failures = 0;
  while (!closed_) {
    if (!ws_) {
      // Without a random source the last argument is 0.0, which makes the delay repeatable.
      const secs delay = reconnect_delay(t, failures, t.uniform ? t.uniform() : 0.0);
      const std::string d = fixed(delay.count(), 2);
      spdlog::info("{} dictation reconnect attempt {} after {}s", log_prefix_, failures + 1, d);
      emit_stream_health("reconnecting",
                         "attempt " + std::to_string(failures + 1) + " in " + d + "s");
      co_await recap_sleep(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
      if (closed_) co_return;
      auto ws = co_await open_ws();
      if (!ws) {
        ++failures;
        continue;
      }
      if (closed_) {
        // close() ran while this attempt was under way: the late socket goes at once.
        co_await ws->close(1000);
        co_return;
      }
      co_await install(std::move(ws));
      spdlog::info("{} dictation reconnected", log_prefix_);
      emit_stream_health("ok", "reconnected");
      failures = 0;
    }

    // The local copy keeps the socket alive during the read, even if close() takes ws_ away
    // meanwhile.
    auto ws = ws_;
    if (!ws) continue;
    std::optional<std::pair<int, std::string>> ended;
    try {
      ended = co_await read_loop(ws);
    } catch (const boost::system::system_error& e) {
      // An aborted operation is passed on so that it ends the task; handled like other errors, it
      // would lead to a reconnect.
      if (e.code() == asio::error::operation_aborted) throw;
      spdlog::warn("{} dictation read loop error: {}", log_prefix_, e.what());
    } catch (const std::exception& e) {
      spdlog::warn("{} dictation read loop error: {}", log_prefix_, e.what());
    }
    if (closed_) co_return;

    // "None" stands for a normal close with code 1000 as well as for a read that threw.
    const std::string code = ended ? std::to_string(ended->first) : "None";
    const std::string reason = ended && !ended->second.empty() ? ended->second : "-";
    spdlog::warn("{} dictation ws closed (code={}, reason={}); will reconnect", log_prefix_, code,
                 reason);
    emit_stream_health("reconnecting", "upstream closed code=" + code + " reason=" + reason);
    {
      auto guard = co_await utils::scoped_lock(ws_lock_);
      // Resets only the socket that was just read, so one that has taken its place is not lost.
      if (ws_ == ws) ws_.reset();
    }
  }
}

// Runs until read() yields no message, then reports how the socket ended: nothing for code 1000,
// otherwise the code and its reason.
net::awaitable<std::optional<std::pair<int, std::string>>> DictationRelay::read_loop(
    net::WebSocketPtr ws) {
  while (auto m = co_await ws->read()) handle_message(*m);
  const auto code = ws->close_code();
  if (!code) co_return std::pair{1006, std::string()};  // lost without a Close frame
  if (*code == 1000) co_return std::nullopt;
  co_return std::pair{*code, ws->close_reason()};
}

// The payload is JSON inside JSON: the envelope's "data" is a text that must be parsed again. An
// envelope of type "application" holding
// {"type":"text","buffer":"bonjour","status":"recognized_user_input"} is announced as a final
// line. Whatever does not fit this shape is skipped without a log line.
void DictationRelay::handle_message(const net::WsMessage& m) {
  if (m.binary) return;
  auto envelope = parse_object(m.data);
  if (!envelope) return;
  const auto* type = text_field(*envelope, "type");
  const auto* data = text_field(*envelope, "data");
  if (!type || *type != "application" || !data) return;
  auto inner = parse_object(*data);
  if (!inner) return;
  const auto* inner_type = text_field(*inner, "type");
  if (!inner_type || *inner_type != "text") return;
  const auto* buffer = text_field(*inner, "buffer");
  if (!buffer || buffer->empty()) return;
  // Set before the status is examined, so a text with an unknown status still proves to the
  // watchdog that the service answers.
  last_inbound_at_ = net::steady_now();
  const auto* status = text_field(*inner, "status");
  if (!status) return;
  bool is_final = false;
  if (*status == "interim_user_input") {
    is_final = false;
  } else if (*status == "recognized_user_input") {
    is_final = true;
  } else {
    return;
  }
  broadcast_transcription_update(std::string(*buffer), is_final, net::system_now(), source_,
                                 recap_id_);
}

net::awaitable<void> DictationRelay::inbound_watchdog() {
  const auto& t = recap_timings();
  while (!closed_) {
    co_await recap_sleep(t.watchdog_period);
    if (closed_) co_return;
    auto ws = ws_;
    // Until the first successful push there is no reason to expect text, so silence is not judged.
    if (!ws || !last_push_at_) continue;
    const auto now = net::steady_now();
    const secs since_push = now - *last_push_at_;
    // Idle time runs from the later of the connection and the last text, so a new socket gets the
    // whole limit. Connected 30 s ago with text 4 s ago counts as 4 s; with no text yet it counts
    // as 30.
    auto since = connected_at_.value_or(now);
    if (last_inbound_at_ && *last_inbound_at_ > since) since = *last_inbound_at_;
    const secs since_inbound = now - since;
    // Both conditions are needed: without a recent push, a silent service is normal.
    if (since_push < secs(t.recent_push_window) && since_inbound > secs(t.inbound_idle_limit)) {
      spdlog::warn("{} dictation inbound idle ({}s) while pushing — forcing reconnect", log_prefix_,
                   fixed(since_inbound.count(), 1));
      emit_stream_health(
          "reconnecting",
          "inbound idle " + std::to_string(std::llround(since_inbound.count())) + "s");
      // Closing is enough: the supervisor's read then ends, and it clears ws_ and reconnects.
      co_await ws->close(1011, "inbound idle");
    }
  }
}

// Audio that arrives while there is no socket is dropped, not queued for the next one.
net::awaitable<void> DictationRelay::push_audio(std::string pcm) {
  if (closed_ || pcm.empty()) co_return;
  // Samples are two bytes each, so an odd count would end in half a sample and the whole chunk is
  // refused.
  if (pcm.size() % 2 != 0) {
    spdlog::warn("{} odd byte count {} dropped", log_prefix_, pcm.size());
    co_return;
  }
  auto ws = ws_;
  if (!ws) co_return;
  // A false send means the socket has closed (the supervisor sees that end and reconnects) or
  // its write failed and closed it: only the second is worth a line.
  const bool was_open = ws->is_open();
  if (co_await ws->send_binary(std::move(pcm))) {
    // Only a successful send counts, so failed pushes do not make the watchdog expect an answer.
    last_push_at_ = net::steady_now();
  } else if (was_open && !ws->close_code()) {
    spdlog::warn("{} push_audio failed: {}", log_prefix_, kSendFailed);
  }
}

// Works like push_audio() but leaves last_push_at_ alone, since a control message calls for no
// text in return.
net::awaitable<void> DictationRelay::push_control(std::string payload) {
  if (closed_ || payload.empty()) co_return;
  auto ws = ws_;
  if (!ws) co_return;
  const bool was_open = ws->is_open();
  if (!co_await ws->send_text(std::move(payload)) && was_open && !ws->close_code())
    spdlog::warn("{} push_control failed: {}", log_prefix_, kSendFailed);
}

// A second call returns at once, without waiting for the first to finish.
net::awaitable<void> DictationRelay::close() {
  if (closed_) co_return;
  // Set before any wait, so the supervisor does not take the closing socket for a loss and
  // reconnect.
  closed_ = true;
  // The tasks hold references too, but drop them when they end; this one keeps the relay alive to
  // the last line.
  auto self = shared_from_this();
  net::WebSocketPtr ws;
  {
    auto guard = co_await utils::scoped_lock(ws_lock_);
    ws = std::move(ws_);
    ws_.reset();
  }
  // Closed outside the lock, so nobody waits for ws_lock_ during the close, and before the stops,
  // so that the supervisor's read can end by itself.
  if (ws) co_await ws->close(1000);
  const auto wait = recap_timings().task_stop_wait;
  co_await supervisor_task_.stop(wait);
  co_await watchdog_task_.stop(wait);
}

}  // namespace vexo::senses
