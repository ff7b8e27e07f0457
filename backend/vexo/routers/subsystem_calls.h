// The operations of other subsystems that the core routes call, gathered in one place:
// the session table, the senses, speech and text-to-speech, and the document index. Where a
// subsystem does not provide an operation yet, the function here says what stands in for it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

namespace vexo::routers::subsystems {

// Empties the session table of agent contexts.
void clear_sessions();

// ---- Senses ----
bool camera_active();
bool camera_available();
// Deactivates the sensory channel "video_camera" and the camera.
void camera_off();
// Activates the sensory channel "video_camera" and the camera.
void camera_on();
bool audio_active();
// Deactivates the channel "audio_mic", the audio manager and the transcription manager.
void audio_off();
// Activates the channel "audio_mic" and the audio manager, hands the transcription manager
// the audio manager's transcription intake and the voice-command handler, and activates it.
boost::asio::awaitable<void> audio_on();
// The transcription manager's mode: "azure", "openai" or "none".
std::string transcription_mode();

// ---- Text-to-speech ----
// Forgets the shared text-to-speech client so that its next use takes the current voice.
void reset_elevenlabs_tts();
// [{id, name, description, preview_url}, …]; empty when the service cannot be reached.
boost::asio::awaitable<boost::json::array> get_available_voices();

// ---- Document index ----
// Starts a rescan of the document index in the background.
void start_rescan();

}  // namespace vexo::routers::subsystems
