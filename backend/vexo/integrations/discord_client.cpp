/*
 * Sends, edits and reacts to Discord messages over REST, and receives new ones over the gateway
 * WebSocket. Sends and edits check token and ids first, then go through send_with_retry; reactions
 * make one attempt and log an exception instead of passing it on. start_gateway launches two tasks
 * that share one Gateway object: the connection loop reads frames and queues messages, and the
 * handler loop gives them to the callback one at a time. A Session outlives the single connection,
 * so that the next one can resume where the last stopped.
 */
#include "vexo/integrations/discord_client.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/form_data.h"
#include "net/notice.h"
#include "net/runtime.h"
#include "net/task.h"
#include "net/url.h"
#include "net/websocket.h"
#include "vexo/automation/env_settings.h"
#include "vexo/config/settings.h"
#include "vexo/utils/utf8.h"

namespace vexo::integrations::discord {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kDefaultApiBase = "https://discord.com";
constexpr std::string_view kDefaultGatewayUrl = "wss://gateway.discord.gg";
constexpr std::string_view kUserAgent = "DiscordBot (https://halvo.example, 1.0.0)";
constexpr std::chrono::seconds kInfoTimeout{10};
constexpr std::chrono::seconds kSendTimeout{15};
constexpr std::chrono::seconds kReactionTimeout{10};
constexpr std::chrono::seconds kFileTimeout{60};
constexpr std::chrono::seconds kMaxRetryAfter{30};
constexpr std::chrono::seconds kFirstBackoff{5};
constexpr std::chrono::seconds kMaxBackoff{120};
constexpr int kResumeClose = 4000;  // any code but 1000 and 1001 keeps the session resumable

std::string api_base() {
  std::string b = automation::env_setting("DISCORD_API_BASE", kDefaultApiBase);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/api/v10";
}

std::string require_token() {
  const std::string& t = config::settings().DISCORD_BOT_TOKEN;
  if (t.empty()) throw std::invalid_argument("DISCORD_BOT_TOKEN not configured");
  return t;
}

// Ids are put into request paths without escaping. Admitting digits alone keeps a "/" or "?" in an
// id from changing which endpoint is called.
void require_snowflake(std::string_view id) {
  if (!is_snowflake(id)) throw std::invalid_argument("Invalid Discord id: " + std::string(id));
}

// Content over the limit is shortened, not split into several messages, so the remainder is not
// sent.
std::string cut(std::string_view content) {
  return std::string(utils::utf8_prefix(content, MAX_MESSAGE_LENGTH));
}

DiscordError refusal(const net::ClientResponse& res) {
  std::string message;
  std::int64_t code = 0;
  try {
    auto v = json::parse(res.body);
    if (v.is_object()) {
      if (const auto* m = v.as_object().if_contains("message"); m && m->is_string())
        message = std::string(m->as_string());
      // The code stays 0 when the body has none or is not JSON, so 0 means that Discord gave no
      // code of its own.
      if (const auto* c = v.as_object().if_contains("code"); c && c->is_int64()) code = c->as_int64();
    }
  } catch (const std::exception&) {
  }
  if (message.empty()) message = res.reason.empty() ? "request failed" : res.reason;
  return DiscordError(res.status, std::move(message), code);
}

// Callers fill this by position, so the order of the fields matters. The path is relative to
// api_base() and starts with a slash; the defaults suit a JSON send.
struct RestCall {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::seconds timeout = kSendTimeout;
};

// Both references must stay valid until the fetch ends. The body is copied, not moved, because
// send_with_retry may send the same call a second time.
asio::awaitable<net::ClientResponse> fetch_once(const RestCall& call, const std::string& token) {
  net::ClientRequest req;
  req.method = call.method;
  req.url = api_base() + call.path;
  req.headers.set("Authorization", "Bot " + token);
  req.headers.set("User-Agent", std::string(kUserAgent));
  if (!call.body.empty()) {
    req.headers.set("Content-Type", call.content_type);
    req.body = call.body;
  }
  req.timeout = call.timeout;
  co_return co_await net::http_client().fetch(std::move(req));
}

// The wait a 429 asks for: `retry_after` seconds (1 when absent), at most 30 s.
std::chrono::milliseconds retry_after(const net::ClientResponse& res) {
  double seconds = 1.0;
  try {
    auto v = json::parse(res.body);
    if (const auto* r = v.as_object().if_contains("retry_after"); r && r->is_number())
      seconds = r->to_number<double>();
  } catch (const std::exception&) {
  }
  // Limits the wait before it is converted: 0.5 becomes 500 ms, 64 becomes 30000 ms and a negative
  // value becomes 0.
  seconds = std::clamp(seconds, 0.0, static_cast<double>(kMaxRetryAfter.count()));
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Sends once, and once more after a 429's wait; the decoded answer, or DiscordError.
asio::awaitable<json::object> send_with_retry(RestCall call, std::string token) {
  auto res = co_await fetch_once(call, token);
  if (res.status == 429) {
    const auto wait = retry_after(res);
    spdlog::warn("Discord rate limit on {} {}: retrying after {} ms", call.method, call.path, wait.count());
    co_await net::sleep_for(timings().sleep, wait);
    res = co_await fetch_once(call, token);
  }
  // A second 429 is not waited for again; it ends up here and is thrown like other refusals.
  if (!res.ok()) throw refusal(res);
  json::object out;
  // A success may come without a body, which would not parse; the caller then gets an empty
  // object.
  if (!res.body.empty()) {
    auto v = json::parse(res.body);
    if (v.is_object()) out = std::move(v.as_object());
  }
  co_return out;
}

std::string id_of(const json::object& m) {
  if (const auto* id = m.if_contains("id"); id && id->is_string()) return std::string(id->as_string());
  return {};
}

// Best effort: a missing token, a bad id or a network failure ends as a debug line, so a reaction
// can't break the work around it.
asio::awaitable<void> reaction(std::string method, std::string channel_id, std::string message_id,
                               std::string emoji) {
  std::string failure;
  try {
    const std::string token = require_token();
    require_snowflake(channel_id);
    require_snowflake(message_id);
    // The emoji is percent-encoded to stay one path segment, for example "%F0%9F%91%8D" for a
    // thumbs up. "@me" limits the call to the bot's own reaction.
    RestCall call{method, "/channels/" + channel_id + "/messages/" + message_id + "/reactions/" +
                              net::url_encode(emoji) + "/@me",
                  "", "application/json", kReactionTimeout};
    co_await fetch_once(call, token);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::debug("Discord reaction {} failed: {}", method, failure);
}

// ---- The gateway ----

struct Session {
  std::optional<std::int64_t> seq;
  std::optional<std::string> session_id;
  std::optional<std::string> resume_url;
};

// State shared by the two tasks and by start_gateway and stop_gateway. The socket is kept here so
// that stopping can send a Close on a connection that run_connection opened.
struct Gateway {
  net::Task connection;
  net::Task handler;
  std::deque<json::object> waiting;
  std::unique_ptr<net::Notice> arrived;
  net::WebSocketPtr socket;
};

Gateway& gateway() {
  static Gateway g;
  return g;
}

std::string with_gateway_query(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "v=10&encoding=json";
}

std::string frame(int op, json::value d) {
  return json::serialize(json::object{{"op", op}, {"d", std::move(d)}});
}

// Until the first numbered frame arrives there is no sequence, and the protocol wants null in the
// heartbeat then.
json::value seq_value(const Session& s) {
  if (s.seq) return *s.seq;
  return nullptr;
}

// One handler task for the life of the gateway: the messages in arrival order.
asio::awaitable<void> handler_loop(MessageHandler on_message) {
  auto& g = gateway();
  for (;;) {
    while (g.waiting.empty()) co_await g.arrived->wait();
    // The message leaves the queue before the callback is awaited, because hand_over may add to
    // the deque while the callback is suspended.
    json::object message = std::move(g.waiting.front());
    g.waiting.pop_front();
    std::string failure;
    try {
      co_await on_message(std::move(message));
    } catch (const std::exception& e) {
      // Keeping the error inside the loop lets the next message be handled after one has failed.
      failure = e.what();
    }
    if (!failure.empty()) spdlog::error("Discord message handler error: {}", failure);
  }
}

// Never waits for the handler, so a slow callback does not hold up the reading of frames and
// heartbeat acknowledgements. When the queue is full the new message is the one dropped; those
// already waiting keep their place.
void hand_over(json::object message) {
  auto& g = gateway();
  if (g.waiting.size() >= kHandlerQueueLimit) {
    spdlog::warn("Discord: {} messages wait for the handler; one dropped", g.waiting.size());
    return;
  }
  g.waiting.push_back(std::move(message));
  g.arrived->fire();
}

// Links heartbeat_loop with the reader in run_connection. acked starts true because no heartbeat
// is outstanding yet; zombie tells the reader that the connection was closed from this side.
struct Beat {
  bool acked = true;
  bool zombie = false;
};

// Sends a heartbeat every interval; a heartbeat due while the previous one is unacknowledged
// closes the connection to be resumed. Ends quietly on a send failure.
asio::awaitable<void> heartbeat_loop(net::WebSocketPtr ws, std::chrono::milliseconds interval,
                                     std::shared_ptr<Beat> beat, std::shared_ptr<Session> session) {
  for (;;) {
    co_await net::sleep_for(timings().sleep, interval);
    if (!beat->acked) {
      spdlog::warn("Discord Gateway: no heartbeat acknowledgement; reconnecting to resume");
      // Set before the Close is awaited, since the reader may see the connection end during that
      // wait and then looks at this flag.
      beat->zombie = true;
      co_await ws->close(kResumeClose, "heartbeat not acknowledged");
      co_return;
    }
    // Cleared before sending. If it were cleared afterwards, an acknowledgement that arrived
    // during the send would be lost and the next round would close a healthy connection.
    beat->acked = false;
    std::string heartbeat = frame(1, seq_value(*session));
    if (!co_await ws->send_text(std::move(heartbeat))) co_return;
  }
}

// Tells connection_loop whether to reconnect immediately or to wait for the current backoff first.
enum class Leave { at_once, after_backoff };

// Sends the Close and waits for the peer's answer on a task of its own, so that a reconnection
// does not wait for it.
asio::awaitable<void> close_apart(net::WebSocketPtr ws, int code, std::string reason) {
  co_await ws->close(code, std::move(reason));
}

// One connection: HELLO, IDENTIFY or RESUME, then frames until it ends. How to go on.
asio::awaitable<Leave> run_connection(std::shared_ptr<Session> session,
                                      std::chrono::seconds& backoff) {
  // The resume address comes from the last READY. Without one, the configured or default gateway
  // is used.
  const std::string address =
      with_gateway_query(session->resume_url
                             ? *session->resume_url
                             : automation::env_setting("DISCORD_GATEWAY_URL", kDefaultGatewayUrl));
  const std::string token = config::settings().DISCORD_BOT_TOKEN;
  net::WsConnectOptions opts;
  opts.headers.set("User-Agent", std::string(kUserAgent));
  auto ws = co_await net::ws_connect(address, std::move(opts));
  gateway().socket = ws;
  auto first = co_await ws->read();
  json::value hello;
  // If the connection ends before a first frame, hello stays null and the check below treats it
  // like a wrong opening frame.
  if (first) hello = json::parse(first->data);
  const json::object* h = hello.is_object() ? &hello.as_object() : nullptr;
  const json::value* op = h ? h->if_contains("op") : nullptr;
  if (!op || !op->is_int64() || op->as_int64() != 10) {
    spdlog::warn("Discord Gateway: expected HELLO, got op {}", op ? json::serialize(*op) : "none");
    co_await ws->close(kResumeClose);
    co_return Leave::after_backoff;
  }
  // Used when HELLO brings no numeric heartbeat_interval.
  long long interval_ms = 41250;
  if (const auto* d = h->if_contains("d"); d && d->is_object())
    if (const auto* i = d->as_object().if_contains("heartbeat_interval"); i && i->is_number())
      interval_ms = static_cast<long long>(i->to_number<double>());
  // A HELLO proves that the gateway answers, so the wait starts over at 5 s. Only attempts that
  // fail before this point let it grow.
  backoff = kFirstBackoff;
  auto beat = std::make_shared<Beat>();
  auto heart = net::Task::start("discord_heartbeat",
                                heartbeat_loop(ws, std::chrono::milliseconds(interval_ms), beat, session),
                                net::FailureLog::Ended);
  // Cancels the heartbeat on each way out of this coroutine, exceptions included. It must be
  // declared after heart, so that it is destroyed first and its reference is still valid.
  struct StopHeart {
    net::Task& t;
    ~StopHeart() { t.cancel(); }
  } stop_heart{heart};

  // With both values known the old session is continued and Discord replays what was missed;
  // otherwise IDENTIFY opens a new one.
  if (session->session_id && session->seq) {
    json::object d{{"token", token}, {"session_id", *session->session_id}, {"seq", *session->seq}};
    std::string resume = frame(6, std::move(d));
    co_await ws->send_text(std::move(resume));
    spdlog::info("Discord Gateway: RESUME sent");
  } else {
    json::object props{{"os", "linux"}, {"browser", "vexo"}, {"device", "vexo"}};
    json::object d{{"token", token}, {"intents", GATEWAY_INTENTS}, {"properties", std::move(props)}};
    std::string identify = frame(2, std::move(d));
    co_await ws->send_text(std::move(identify));
    spdlog::info("Discord Gateway: IDENTIFY sent");
  }

  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) break;
    auto v = json::parse(msg->data);
    if (!v.is_object()) throw std::runtime_error("gateway frame is not an object");
    const auto& f = v.as_object();
    // Recorded before the frame is handled, because heartbeats and a later RESUME report the last
    // sequence received. A null "s" leaves the old value.
    if (const auto* s = f.if_contains("s"); s && s->is_int64()) session->seq = s->as_int64();
    const auto* fop = f.if_contains("op");
    // A missing or non-integer op becomes -1, which matches no branch, so the frame is ignored.
    const std::int64_t code = fop && fop->is_int64() ? fop->as_int64() : -1;
    const json::value* d = f.if_contains("d");
    if (code == 0) {
      const auto* t = f.if_contains("t");
      const std::string type = t && t->is_string() ? std::string(t->as_string()) : "";
      if (type == "READY" && d && d->is_object()) {
        const auto& o = d->as_object();
        if (const auto* id = o.if_contains("session_id"); id && id->is_string())
          session->session_id = std::string(id->as_string());
        // The previous address is dropped first, so a READY without a resume address falls back to
        // the configured gateway.
        session->resume_url.reset();
        if (const auto* r = o.if_contains("resume_gateway_url"); r && r->is_string())
          session->resume_url = std::string(r->as_string());
        spdlog::info("Discord Gateway: READY");
      } else if (type == "RESUMED") {
        spdlog::info("Discord Gateway: RESUMED");
      } else if (type == "MESSAGE_CREATE" && d && d->is_object()) {
        const auto& m = d->as_object();
        // An author without the flag counts as a person. Messages from bots are skipped, which
        // also keeps this bot from being handed its own.
        bool bot = false;
        if (const auto* a = m.if_contains("author"); a && a->is_object())
          if (const auto* b = a->as_object().if_contains("bot"); b && b->is_bool()) bot = b->as_bool();
        if (!bot) hand_over(m);
      }
    } else if (code == 1) {
      // The gateway may ask for a heartbeat at any time; it is answered here at once, outside the
      // timer's rhythm.
      std::string heartbeat = frame(1, seq_value(*session));
      co_await ws->send_text(std::move(heartbeat));
    } else if (code == 7) {
      spdlog::info("Discord Gateway: reconnect requested");
      net::spawn("discord_gateway_close", close_apart(ws, kResumeClose, "reconnect"));
      co_return Leave::at_once;
    } else if (code == 9) {
      // Only a literal true allows resuming. In other cases the session is cleared, which makes
      // the next connection send IDENTIFY.
      const bool resumable = d && d->is_bool() && d->as_bool();
      if (!resumable) {
        session->seq.reset();
        session->session_id.reset();
        session->resume_url.reset();
      }
      spdlog::info("Discord Gateway: invalid session (resumable: {})", resumable);
      // Half the backoff, but at least 1 s. As HELLO has just reset it to 5 s, the pause is 2500
      // ms.
      const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(backoff) / 2;
      const std::chrono::milliseconds pause = std::max<std::chrono::milliseconds>(half, std::chrono::seconds(1));
      co_await net::sleep_for(timings().sleep, pause);
      // Code 1000 ends the session at Discord, so it is used only when the session is already
      // lost; 4000 keeps it resumable.
      co_await ws->close(resumable ? kResumeClose : 1000, "invalid session");
      co_return Leave::at_once;
    } else if (code == 11) {
      beat->acked = true;
    }
  }
  // Checked before the close code: this end was brought about by heartbeat_loop and calls for a
  // prompt resume, not for an error and a wait.
  if (beat->zombie) co_return Leave::at_once;
  const auto closed = ws->close_code();
  if (closed && (*closed == 1000 || *closed == 1001)) co_return Leave::at_once;
  // Other endings are thrown so that connection_loop logs the code and waits before it tries
  // again.
  throw std::runtime_error("closed with " + (closed ? std::to_string(*closed) : std::string("no code")) +
                           (ws->close_reason().empty() ? "" : ": " + ws->close_reason()));
}

asio::awaitable<void> connection_loop() {
  // Created outside the loop, so sequence and session id survive from one connection to the next.
  auto session = std::make_shared<Session>();
  std::chrono::seconds backoff = kFirstBackoff;
  const auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    std::string failure;
    Leave leave = Leave::after_backoff;
    try {
      leave = co_await run_connection(session, backoff);
    } catch (const std::exception& e) {
      // Cancelling the task also surfaces as an exception. Without the rethrow, stopping would
      // look like a network failure and the loop would reconnect.
      if (net::cancelled(cs)) throw;
      failure = e.what();
    }
    gateway().socket.reset();
    if (leave == Leave::at_once && failure.empty()) continue;
    if (!failure.empty()) spdlog::warn("Discord Gateway error: {}", failure);
    co_await net::sleep_for(timings().sleep, backoff);
    // Repeated failures wait 5, 10, 20, 40, 80 and then 120 s each time, until a HELLO resets the
    // value.
    backoff = std::min(backoff * 2, std::chrono::seconds(kMaxBackoff));
  }
}


}  // namespace

// Returns a reference to the one shared instance, so a change made through it affects the waits
// that start later.
DiscordTimings& timings() {
  static DiscordTimings t;
  return t;
}

// The base class is initialised first, so the full text is built from message before message is
// moved into its field.
DiscordError::DiscordError(int status, std::string message, std::int64_t code)
    : std::runtime_error("Discord API error " + std::to_string(status) + ": " + message),
      status_(status),
      message_(std::move(message)),
      code_(code) {}

bool is_snowflake(std::string_view id) {
  // Twenty digits are enough for the largest unsigned 64-bit number, 18446744073709551615.
  if (id.empty() || id.size() > 20) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A token passed in takes the place of the configured one, even if empty. This call neither
// requires a token nor retries after a 429.
asio::awaitable<json::object> get_bot_info(std::optional<std::string> token) {
  const std::string t = token ? *token : config::settings().DISCORD_BOT_TOKEN;
  RestCall call{"GET", "/users/@me", "", "application/json", kInfoTimeout};
  auto res = co_await fetch_once(call, t);
  if (!res.ok()) throw refusal(res);
  auto v = json::parse(res.body);
  if (!v.is_object()) throw std::runtime_error("Discord answered no user");
  co_return v.as_object();
}

asio::awaitable<json::object> send_discord_message(std::string channel_id, std::string content) {
  std::string token = require_token();
  require_snowflake(channel_id);
  const std::string body = json::serialize(json::object{{"content", cut(content)}});
  RestCall call{"POST", "/channels/" + channel_id + "/messages", body};
  auto m = co_await send_with_retry(std::move(call), std::move(token));
  spdlog::info("Discord message sent to channel {} (id {})", channel_id, id_of(m));
  co_return m;
}

asio::awaitable<json::object> send_discord_file(std::string channel_id, std::string content,
                                                std::string filename, std::string mimetype,
                                                std::string bytes) {
  std::string token = require_token();
  require_snowflake(channel_id);
  // Attachment id 0 refers to the form part named files[0] below, so the two numbers must match.
  // The payload takes its copy of filename here, before the name is moved into that part.
  json::object payload{{"content", cut(content)},
                       {"attachments", json::array{json::object{{"id", 0}, {"filename", filename}}}}};
  std::vector<net::FormPart> parts{
      {"payload_json", std::nullopt, "application/json", json::serialize(payload)},
      {"files[0]", std::move(filename), std::move(mimetype), std::move(bytes)}};
  auto form = net::encode_form(parts);
  RestCall call{"POST", "/channels/" + channel_id + "/messages", std::move(form.body),
                std::move(form.content_type), kFileTimeout};
  auto m = co_await send_with_retry(std::move(call), std::move(token));
  spdlog::info("Discord file sent to channel {} (id {})", channel_id, id_of(m));
  co_return m;
}

asio::awaitable<json::object> edit_discord_message(std::string channel_id, std::string message_id,
                                                   std::string content) {
  std::string token = require_token();
  require_snowflake(channel_id);
  require_snowflake(message_id);
  const std::string body = json::serialize(json::object{{"content", cut(content)}});
  RestCall call{"PATCH", "/channels/" + channel_id + "/messages/" + message_id, body};
  co_return co_await send_with_retry(std::move(call), std::move(token));
}

asio::awaitable<void> add_reaction(std::string channel_id, std::string message_id, std::string emoji) {
  co_await reaction("PUT", std::move(channel_id), std::move(message_id), std::move(emoji));
}

asio::awaitable<void> remove_reaction(std::string channel_id, std::string message_id,
                                      std::string emoji) {
  co_await reaction("DELETE", std::move(channel_id), std::move(message_id), std::move(emoji));
}

void start_gateway(MessageHandler on_message) {
  // Ends a previous run first, so two connections never feed the same queue.
  stop_gateway();
  auto& g = gateway();
  // The notice must exist before the handler task starts, because handler_loop waits on it as soon
  // as the queue is empty.
  g.arrived = std::make_unique<net::Notice>(net::io().get_executor());
  g.waiting.clear();
  g.handler = net::Task::start("discord_handler", handler_loop(std::move(on_message)));
  g.connection = net::Task::start("discord_gateway", connection_loop());
}

void stop_gateway() {
  auto& g = gateway();
  // Read before the tasks are cleared, so that the log line appears only if something was running.
  // Calling this with no gateway started does nothing else visible.
  const bool was = g.connection.running();
  if (g.socket && g.socket->is_open()) {
    // Stopping ends the session at Discord (1000); the close goes out before the task ends.
    net::spawn("discord_gateway_close", close_apart(g.socket, 1000, "stopped"));
  }
  if (g.connection.running()) g.connection.cancel();
  if (g.handler.running()) g.handler.cancel();
  g.connection = {};
  g.handler = {};
  // close_apart holds its own pointer to the socket, so the Close can still finish. Messages not
  // yet handled are discarded.
  g.socket.reset();
  g.waiting.clear();
  if (was) spdlog::info("Discord Gateway stopped");
}

// Tells whether the connection task runs, not whether a socket is open: it stays true during a
// backoff wait.
bool gateway_running() { return gateway().connection.running(); }

}  // namespace vexo::integrations::discord
