// The meeting stream endpoint /ws/recap/{channel}: one live audio stream of a recorded call from
// the desktop capture ("mic": the operator, "system": the other party). Each accepted connection
// gets its own dictation relay, which carries the stream to the cloud and puts the transcripts
// on the event hub; the endpoint itself watches the stream for stalls. Nothing goes back on this
// socket but pongs and the close.
#include <spdlog/spdlog.h>

#include <map>

#include "meeting_id.h"
#include "net/log_text.h"
#include "net/runtime.h"
#include "net/task.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/pkce.h"
#include "vexo/llm/proxy.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/dictation_relay.h"
#include "vexo/senses/recap_timings.h"
#include "vexo/security/constant_time.h"

namespace vexo::routers {

namespace {

using senses::recap_timings;
using steady = std::chrono::steady_clock;

const std::map<std::string, std::string, std::less<>> kChannelToSource = {{"mic", "me"},
                                                                            {"system", "other"}};

// A query value, nothing when missing or empty.
std::optional<std::string> query_text(const net::Request& req, const char* key) {
  auto v = req.query_param(key);
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

// The per-launch token (empty: the backend runs without one), as the loop-back calls carry it.
std::string backend_token() {
  const auto headers = local_auth_headers();
  return headers.empty() ? std::string() : headers.begin()->second;
}

// Runs before the upgrade is accepted: a refusal reaches the client as HTTP 403.
std::optional<net::Response> admit_recap_stream(const net::Request& req) {
  const std::string& channel = req.path_params.at("channel");
  if (!kChannelToSource.contains(channel)) {
    spdlog::warn("[Recap WS] refused: unknown channel (4400)");
    return net::Response::error(403, "unknown channel '" + channel + "'");
  }
  const std::string token = backend_token();
  if (!token.empty() && !security::constant_time_equals(req.query_param("token").value_or(""), token)) {
    spdlog::warn("[Recap WS/{}] refused: invalid or missing backend token", channel);
    return net::Response::error(403, "Invalid or missing backend token");
  }
  // The meeting id is copied into every transcript and reaches the cloud: only the ids that the
  // desktop program's capture accepts are taken.
  if (auto recap_id = query_text(req, "recap_id"); recap_id && !halvo::valid_meeting_id(*recap_id)) {
    spdlog::warn("[Recap WS/{}] refused: invalid recap_id", channel);
    return net::Response::error(
        403, "recap_id must be 1 to 128 letters, digits, '-' or '_'");
  }
  return std::nullopt;
}

void _broadcast_stream_health(const std::string& channel, const std::string& state,
                              const std::string& detail) {
  try {
    ws_manager().broadcast(senses::stream_health(channel, state, detail));
  } catch (const std::exception& e) {
    spdlog::warn("[Recap WS/{}] emit stall health failed: {}", channel, e.what());
  }
}

// The stall clock of one connection: the time of the last audio message.
struct StallClock {
  steady::time_point last_data_at;
};

net::awaitable<void> _stall_watcher(std::string channel, std::shared_ptr<StallClock> clock) {
  const auto& t = recap_timings();
  using secs = std::chrono::duration<double>;
  bool announced = false;
  for (;;) {
    co_await senses::recap_sleep(t.stall_check);
    const secs silence = net::steady_now() - clock->last_data_at;
    if (silence >= secs(t.stall_threshold) && !announced) {
      announced = true;
      char detail[64];
      std::snprintf(detail, sizeof detail, "no inbound audio for %.1fs", silence.count());
      _broadcast_stream_health(channel, "stalled", detail);
    } else if (silence < secs(t.stall_threshold) && announced) {
      announced = false;
      _broadcast_stream_health(channel, "ok", "data resumed");
    }
  }
}

net::awaitable<void> recap_audio_websocket(net::WebSocketPtr ws, net::Request& req) {
  const std::string channel = req.path_params.at("channel");
  const std::string source = kChannelToSource.find(channel)->second;
  const auto recap_id = query_text(req, "recap_id");
  const auto language = query_text(req, "language");
  const std::string prefix = "[Recap WS/" + channel + "]";
  spdlog::info("{} connected (recap_id={}, language={})", prefix, recap_id.value_or("None"),
               net::log_safe(language.value_or("None")));

  auto relay = senses::DictationRelay::create(source, prefix, recap_id, language);
  const auto& t = recap_timings();
  // The system channel's cloud connection comes after the microphone's. Nothing is read from
  // the client until the relay is up: what it sends meanwhile waits in the connection.
  if (channel == "system") co_await senses::recap_sleep(t.system_connect_delay);
  if (!co_await relay->connect()) {
    spdlog::warn("{} dictation relay unavailable; closing", prefix);
    co_await ws->close(1011, "dictation relay unavailable");
    co_return;
  }

  auto clock = std::make_shared<StallClock>(StallClock{net::steady_now()});
  auto watcher = net::Task::start(prefix + " stall watcher", _stall_watcher(channel, clock),
                                  net::FailureLog::Ended);
  std::string error;
  try {
    // One message at a time: the next is read only when the relay's send has finished, so a
    // slow cloud slows the client down instead of growing memory here.
    while (auto m = co_await ws->read()) {
      if (m->binary) {
        if (m->data.empty()) continue;
        clock->last_data_at = net::steady_now();
        co_await relay->push_audio(std::move(m->data));
      } else if (!m->data.empty()) {
        co_await relay->push_control(std::move(m->data));
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) spdlog::warn("{} receive error: {}", prefix, error);
  co_await watcher.stop(std::chrono::milliseconds(0));
  co_await relay->close();
  spdlog::info("{} disconnected", prefix);
}

}  // namespace

net::Router recap_ws_router() {
  net::Router r("");
  r.websocket("/ws/recap/{channel}", recap_audio_websocket, admit_recap_stream);
  return r;
}

}  // namespace vexo::routers
