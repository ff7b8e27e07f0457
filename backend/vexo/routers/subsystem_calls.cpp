#include "vexo/routers/subsystem_calls.h"

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/hub/sessions.h"
#include "vexo/search/indexer.h"
#include "vexo/services/senses.h"

namespace vexo::routers::subsystems {

void clear_sessions() { vexo::sessions().clear(); }

bool camera_active() { return senses::get_camera_manager().is_active(); }

bool camera_available() { return senses::get_camera_manager().is_available(); }

void camera_off() {
  senses::get_sensory_hub().deactivate_channel("video_camera");
  senses::get_camera_manager().deactivate();
}

void camera_on() {
  if (senses::get_camera_manager().activate())
    senses::get_sensory_hub().activate_channel("video_camera");
}

bool audio_active() { return senses::get_audio_manager().is_active(); }

// No microphone capture nor speech-recognition manager exists yet: the microphone sense stays
// inactive and the transcription mode is "none".
void audio_off() {
  senses::get_sensory_hub().deactivate_channel("audio_mic");
  senses::get_audio_manager().deactivate();
}

boost::asio::awaitable<void> audio_on() {
  if (senses::get_audio_manager().activate()) senses::get_sensory_hub().activate_channel("audio_mic");
  co_return;
}

std::string transcription_mode() { return "none"; }

// No text-to-speech client exists yet: nothing is cached and no voice is listed.
void reset_elevenlabs_tts() {}

boost::asio::awaitable<boost::json::array> get_available_voices() {
  co_return boost::json::array{};
}

void start_rescan() {
  net::spawn("rescan", []() -> boost::asio::awaitable<void> {
    const int n = co_await search::rescan();
    spdlog::info("Document rescan indexed {} new files", n);
  }());
}

}  // namespace vexo::routers::subsystems
