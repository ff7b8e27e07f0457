// The one switch of each sense: the camera store and the hub's video_camera channel, the
// microphone store, the live transcription and the hub's audio_mic channel, always moved
// together. The event socket, the settings route, the microphone socket, start-up and the
// sense-control tool all switch through here.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vexo {
struct AgentContext;
}

namespace vexo::senses {

// The live transcription of the open ears (voice::get_transcription_manager()).
std::string transcription_mode();
bool transcription_active();

// Who opens the ears, which decides what live transcription they start with.
enum class EarsFor {
  // A window or the settings: transcript lines into the store and the voice trigger after a
  // pause, with the credentials the edge proxy may supply.
  Listening,
  // The sense-control tool: transcript lines only, with locally entered keys only.
  Tool,
  // The microphone socket: the store and its channel; transcription waits for a window.
  StoreOnly,
};

// What a pause after a phrase starts (the voice trigger of always-on listening); set once at
// start-up by the program, empty in tests that do not set it.
using VoiceTriggerHook = std::function<boost::asio::awaitable<void>()>;
void set_voice_trigger_hook(VoiceTriggerHook hook);

// Opens the camera when it is closed: the hub channel first, then the store. True once open.
bool open_camera();
// Closes the camera when it is open.
void close_camera();
// Opens the ears when they are closed: the hub channel, the store, then live transcription
// into the store's transcript (none for StoreOnly). Open ears whose transcription is not
// running start it. True once the store is open (whether transcription could start or not).
boost::asio::awaitable<bool> open_ears(EarsFor who = EarsFor::Listening);
// Closes the ears when they are open, writing the partial segment, and stops transcription.
void close_ears();

// At start-up: opens the camera when CAMERA_MODE is "always_on" (logging "Camera
// auto-activated (always_on)"). The ears wait for a window or the settings.
void auto_activate_always_on_senses();

// The same for a run that wakes the assistant from outside; a failure is logged ("Sensory
// injection error: <error>") and swallowed.
boost::asio::awaitable<void> inject_sensory_for_wake(AgentContext& ctx);
// Adds what the active senses perceive to a conversation before a run on an incoming message:
// the newest camera frame as a pending image (camera open, CAMERA_MODE not "off") and, at the
// front of its messages, a system message with the transcript of the last
// AUDIO_CONTEXT_MINUTES minutes (ears open, AUDIO_MODE not "off", speech heard). A failure of
// the stores reaches the caller.
boost::asio::awaitable<void> inject_sensory_context(AgentContext& ctx);

}  // namespace vexo::senses
