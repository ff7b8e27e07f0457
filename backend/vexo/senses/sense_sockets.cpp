/*
 * Runs the receive loops behind the webcam and microphone sockets. Each loop reads until the peer
 * closes or a call throws; exceptions from the loop are logged and go no further. Camera frames go
 * to the camera manager as the text they arrived in, while each audio chunk is handed to the
 * microphone store, the transcription manager and, when enabled, the wake pipeline. The audio
 * socket also opens the ears before its loop if they are closed, and shuts down the pipeline and
 * the ears after it.
 */
#include "vexo/senses/sense_sockets.h"

#include <exception>
#include <string>

#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/camera_manager.h"
#include "vexo/senses/switches.h"
#include "vexo/voice/transcription_manager.h"
#include "vexo/voice/wake_pipeline.h"

namespace vexo::senses {

namespace json = boost::json;

namespace {

// The JSON object of a text message; nothing for other text.
std::optional<json::object> json_message(const std::string& text) {
  // With an error code, malformed text from the client gives an empty result instead of an
  // exception that would end the receive loop.
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A value of another type counts as missing, so `{"type":5}` yields the fallback.
std::string field(const json::object& o, const char* key, std::string fallback = {}) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : fallback;
}

}  // namespace

net::awaitable<void> camera_websocket(net::WebSocketPtr ws, net::Request&) {
  long long frames = 0;
  try {
    while (auto m = co_await ws->read()) {
      if (m->binary) continue;
      const auto msg = json_message(m->data);
      if (!msg) continue;
      const std::string type = field(*msg, "type");
      if (type == "frame") {
        const std::string data = field(*msg, "data");
        auto& camera = get_camera_manager();
        // Asked again for every frame, so the camera can be switched on or off while the socket
        // stays connected.
        if (data.empty() || !camera.is_active()) continue;
        camera.receive_frame(data, field(*msg, "media_type", "image/jpeg"));
        if (++frames == 1) spdlog::info("First camera frame received");
      } else if (type == "ping") {
        co_await ws->send_text(R"({"type":"pong"})");
      }
    }
    spdlog::info("Camera WebSocket disconnected ({} frames)", frames);
  } catch (const std::exception& e) {
    spdlog::warn("Camera WebSocket error after {} frames: {}", frames, e.what());
  }
}

net::awaitable<void> audio_websocket(net::WebSocketPtr ws, net::Request&) {
  auto& mic = get_audio_manager();
  if (!mic.is_active()) co_await open_ears(EarsFor::StoreOnly);
  auto& ears = voice::get_transcription_manager();
  const auto& s = config::settings();
  spdlog::info("[Audio WS] Client connected (wake word {}, word '{}')",
               s.WAKE_WORD_ENABLED ? "enabled" : "disabled", s.WAKE_WORD_MODEL);
  // Stays null when the wake word is disabled, hence the checks in the loop and in the cleanup.
  std::shared_ptr<voice::WakePipeline> wake;
  if (!s.WAKE_WORD_ENABLED) {
    spdlog::warn(
        "[Audio WS] Wake word is disabled — enable it in settings. Connection will receive "
        "audio but do nothing.");
  } else {
    voice::WakePipelineHooks hooks;
    hooks.announce = [] { ws_manager().broadcast(json::object{{"type", "wake_word_detected"}}); };
    hooks.command = voice::voice_command();
    wake = co_await voice::WakePipeline::open(std::move(hooks));
  }
  long long chunks = 0;
  try {
    while (auto m = co_await ws->read()) {
      if (m->binary) {
        if (m->data.empty()) continue;
        if (++chunks == 1) spdlog::info("[Audio WS] First audio chunk: {} bytes", m->data.size());
        mic.receive_audio_chunk(m->data);
        ears.push_audio(m->data);
        if (wake) wake->push_audio(m->data);
        continue;
      }
      const auto msg = json_message(m->data);
      if (msg && field(*msg, "type") == "ping") co_await ws->send_text(R"({"type":"pong"})");
    }
    spdlog::info("[Audio WS] Client disconnected ({} chunks)", chunks);
  } catch (const std::exception& e) {
    spdlog::warn("[Audio WS] Error in receive loop: {}", e.what());
  }
  // Placed after the handler because `co_await` is not allowed inside a catch block; this way it
  // runs after a normal disconnect and after an error alike.
  if (wake) co_await wake->close();
  // The ears may have been closed elsewhere during the session, so their state is read again.
  if (mic.is_active()) close_ears();
}

}  // namespace vexo::senses
