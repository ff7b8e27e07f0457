#include "vexo/senses/switches.h"

#include <spdlog/spdlog.h>

#include "vexo/config/settings.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/camera_manager.h"
#include "vexo/senses/sensory_hub.h"

namespace vexo::senses {

namespace fs = std::filesystem;

std::string transcription_mode() { return "none"; }
bool transcription_active() { return false; }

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

boost::asio::awaitable<bool> open_ears() {
  auto& mic = get_audio_manager();
  if (mic.is_active()) co_return true;
  get_sensory_hub().activate_channel("audio_mic");
  const bool open = mic.activate();
  // Live transcription would start here, feeding mic.add_transcription; this build has none.
  co_return open;
}

void close_ears() {
  auto& mic = get_audio_manager();
  if (!mic.is_active()) return;
  get_sensory_hub().deactivate_channel("audio_mic");
  mic.deactivate();
}

void auto_activate_always_on_senses() {
  if (config::settings().CAMERA_MODE != "always_on") return;
  if (get_camera_manager().is_active()) return;
  open_camera();
  spdlog::info("Camera auto-activated (always_on)");
}

boost::asio::awaitable<void> inject_sensory_for_wake(AgentContext&) { co_return; }

boost::asio::awaitable<void> inject_sensory_context(AgentContext&) { co_return; }

fs::path wake_word_model_dir() {
  return config::settings().PROJECT_ROOT / "models" / "vosk-model-small-fr";
}

bool ensure_model(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  spdlog::warn("Wake-word model missing at {}; this build cannot download it", folder.string());
  return false;
}

}  // namespace vexo::senses
