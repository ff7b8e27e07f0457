/*
 * Moves each sense as a unit: the store that holds frames or sound, the matching hub channel and,
 * for the ears, live transcription. Opening and closing check the store's own state first, and
 * touch the hub channel before the store. The inject functions then read those stores and add what
 * they hold to a conversation. The stores, the hub and the voice trigger hook are shared by the
 * whole process.
 */
#include "vexo/senses/switches.h"

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/agent/agent_context.h"
#include "vexo/config/settings.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/camera_manager.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/utils/utc_text.h"
#include "vexo/voice/transcription_manager.h"

namespace vexo::senses {


namespace {

// Returns a reference to the single hook, built on first use, so the setter can assign through it.
// It stays empty until set_voice_trigger_hook is called.
VoiceTriggerHook& voice_trigger_hook() {
  static VoiceTriggerHook hook;
  return hook;
}

}  // namespace

std::string transcription_mode() { return voice::get_transcription_manager().mode(); }
bool transcription_active() { return voice::get_transcription_manager().is_active(); }

void set_voice_trigger_hook(VoiceTriggerHook hook) { voice_trigger_hook() = std::move(hook); }

bool open_camera() {
  auto& camera = get_camera_manager();
  if (camera.is_active()) return true;
  get_sensory_hub().activate_channel("video_camera");
  return camera.activate();
}

void close_camera() {
  auto& camera = get_camera_manager();
  if (!camera.is_active()) return;
  get_sensory_hub().deactivate_channel("video_camera");
  camera.deactivate();
}

boost::asio::awaitable<bool> open_ears(EarsFor who) {
  auto& mic = get_audio_manager();
  bool open = mic.is_active();
  if (!open) {
    get_sensory_hub().activate_channel("audio_mic");
    open = mic.activate();
  }
  if (who == EarsFor::StoreOnly) co_return open;
  auto& ears = voice::get_transcription_manager();
  // Installed before transcription starts so that no early line is missed, and installed again on
  // each call, even when transcription already runs.
  ears.set_callback([](const std::string& text, std::chrono::system_clock::time_point ts,
                       bool is_final) { get_audio_manager().add_transcription(text, ts, is_final); });
  if (who == EarsFor::Listening) {
    ears.set_silence_callback([]() -> boost::asio::awaitable<void> {
      // The hook is looked up when the pause occurs, so one set after the ears opened still
      // counts. The local copy keeps the callable alive while it is awaited, even if the hook is
      // replaced meanwhile.
      auto hook = voice_trigger_hook();
      if (hook) co_await hook();
    });
    if (!ears.is_active()) co_await ears.activate_async();
  } else if (!ears.is_active()) {
    co_await ears.activate();
  }
  co_return open;
}

void close_ears() {
  auto& mic = get_audio_manager();
  if (mic.is_active()) {
    get_sensory_hub().deactivate_channel("audio_mic");
    mic.deactivate();
  }
  // Checked apart from the microphone, since transcription can run without an open store. Stopping
  // is a coroutine and this function is not, so it is spawned and may still be running on return.
  if (voice::get_transcription_manager().is_active())
    net::spawn("transcription stop", voice::get_transcription_manager().deactivate());
}

void auto_activate_always_on_senses() {
  if (config::settings().CAMERA_MODE != "always_on") return;
  if (get_camera_manager().is_active()) return;
  open_camera();
  spdlog::info("Camera auto-activated (always_on)");
}

boost::asio::awaitable<void> inject_sensory_context(AgentContext& ctx) {
  const auto& s = config::settings();
  std::vector<std::string> parts;
  const auto& camera = get_camera_manager();
  if (camera.is_active() && s.CAMERA_MODE != "off") {
    if (const auto frame = camera.get_latest_frame()) {
      ctx.pending_images.push_back(
          PendingImage{frame->base64_data, frame->media_type, frame->path.string(), std::nullopt});
      spdlog::info("Camera frame added (from {})", utils::utc_text(frame->timestamp, "%H:%M:%S"));
      parts.emplace_back("camera");
    }
  }
  const auto& mic = get_audio_manager();
  if (mic.is_active() && s.AUDIO_MODE != "off") {
    const std::string heard = mic.format_for_context(s.AUDIO_CONTEXT_MINUTES);
    if (!heard.empty() && heard.find("Aucune parole") == std::string::npos) {
      boost::json::object msg{{"role", "system"},
                              {"content", "## Ce que tu as entendu récemment\n\n" + heard}};
      // Goes in front of the whole conversation, shifting the existing messages by one; iterators
      // into ctx.messages do not survive it.
      ctx.messages.insert(ctx.messages.begin(), boost::json::value(std::move(msg)));
      parts.emplace_back("audio");
    }
  }
  if (!parts.empty()) {
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : ", ") + p;
    spdlog::info("Sensory context injected: {}", joined);
  }
  // Nothing is awaited here; this statement is what makes the function a coroutine. Its body, and
  // any exception from it, therefore runs only under the caller's co_await.
  co_return;
}

boost::asio::awaitable<void> inject_sensory_for_wake(AgentContext& ctx) {
  std::string failure;
  try {
    // The await must sit inside the try to catch a failure. An image added before the audio part
    // fails stays in the context.
    co_await inject_sensory_context(ctx);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) spdlog::warn("Sensory injection error: {}", failure);
}

}  // namespace vexo::senses
