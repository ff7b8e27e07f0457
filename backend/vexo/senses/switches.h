// The one switch of each sense: the camera store and the hub's video_camera channel, the
// microphone store, the live transcription and the hub's audio_mic channel, always moved
// together. The event socket, the settings route, the microphone socket, start-up and the
// sense-control tool all switch through here.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vexo {
struct AgentContext;
}

namespace vexo::senses {

// The live transcription of the open ears, as far as this build has one: none, so its mode
// is "none" and it never reports itself active.
std::string transcription_mode();
bool transcription_active();

// Opens the camera when it is closed: the hub channel first, then the store. True once open.
bool open_camera();
// Closes the camera when it is open.
void close_camera();
// Opens the ears when they are closed: the hub channel, the store, then live transcription
// into the store's transcript (where there is one). True once open.
boost::asio::awaitable<bool> open_ears();
// Closes the ears when they are open, writing the partial segment.
void close_ears();

// At start-up: opens the camera when CAMERA_MODE is "always_on" (logging "Camera
// auto-activated (always_on)"). The ears wait for a window or the settings.
void auto_activate_always_on_senses();

// Prepares a context for a run that wakes the assistant from outside with what the senses
// currently hold. Never fails.
boost::asio::awaitable<void> inject_sensory_for_wake(AgentContext& ctx);
// Adds what the active senses perceive to a conversation before a channel's run. Nothing is
// added yet; never fails.
boost::asio::awaitable<void> inject_sensory_context(AgentContext& ctx);

// The offline French wake-word model's folder: PROJECT_ROOT/models/vosk-model-small-fr.
std::filesystem::path wake_word_model_dir();
// Whether the model folder exists. This build cannot fetch the model: a missing folder is
// logged and reported as unavailable. Blocking.
bool ensure_model(const std::filesystem::path& folder);

}  // namespace vexo::senses
