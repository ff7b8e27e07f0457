/*
 * Passes the core routes' calls on to the session table, the senses, text-to-speech and the
 * document index, keeping no state of its own.
 */
#include "vexo/routers/subsystem_calls.h"

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/hub/sessions.h"
#include "vexo/search/indexer.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/camera_manager.h"
#include "vexo/senses/switches.h"
#include "vexo/voice/tts.h"

namespace vexo::routers::subsystems {

void clear_sessions() { vexo::sessions().clear(); }

bool camera_active() { return senses::get_camera_manager().is_active(); }

bool camera_available() { return senses::get_camera_manager().is_available(); }

void camera_off() { senses::close_camera(); }

void camera_on() { senses::open_camera(); }

bool audio_active() { return senses::get_audio_manager().is_active(); }

void audio_off() { senses::close_ears(); }

boost::asio::awaitable<void> audio_on() { co_await senses::open_ears(); }

std::string transcription_mode() { return senses::transcription_mode(); }

void reset_elevenlabs_tts() { voice::reset_elevenlabs_tts(); }

boost::asio::awaitable<boost::json::array> get_available_voices() {
  const auto voices = co_await voice::get_elevenlabs_tts().get_available_voices();
  boost::json::array out;
  // Each voice is converted by its own to_json, in the order the client gave them.
  for (const auto& v : voices) out.push_back(v.to_json());
  co_return out;
}

void start_rescan() {
  // The lambda is called at once and its coroutine handed to spawn, so the closure is gone while
  // the rescan still runs. It must stay without captures; values would have to be passed as
  // parameters. The count goes only to the log.
  net::spawn("rescan", []() -> boost::asio::awaitable<void> {
    const int n = co_await search::rescan();
    spdlog::info("Document rescan indexed {} new files", n);
  }());
}

}  // namespace vexo::routers::subsystems
