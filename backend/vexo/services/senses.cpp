/*
 * Keeps the state of the microphone, the camera and the sensory hub, each available as one
 * process-wide object. The hub has a fixed set of channels, a bounded queue of events and a map of
 * conversations that is updated as events arrive. At start-up the camera is asked first, and the
 * hub's video channel is switched on only if it agrees. Audio clean-up works on files alone, in a
 * repeating loop that hands the disk work to another thread.
 */
#include "vexo/services/senses.h"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/config/settings.h"

namespace vexo::senses {

namespace fs = std::filesystem;

bool AudioManager::activate() { return active_; }
void AudioManager::deactivate() { active_ = false; }

int AudioManager::cleanup_old_segments() const {
  const auto& s = config::settings();
  const fs::path dir = s.AUDIO_SEGMENTS_DIR;
  std::error_code ec;
  // A folder that is missing or cannot be queried means nothing to delete. Errors after this point
  // throw, and the clean-up loop logs them.
  if (!fs::is_directory(dir, ec)) return 0;
  const auto max_age = std::chrono::minutes(s.AUDIO_RETENTION_MINUTES);
  const auto now = net::system_now();
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // is_regular_file follows symbolic links, so links need a test of their own. Subfolders are
    // skipped and not entered.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const auto mtime = std::chrono::file_clock::to_sys(entry.last_write_time());
    // The comparison is strict: with a retention of 60 minutes, a file aged exactly 60 stays.
    // remove answers false for a file that is already gone, so the count holds real deletions
    // only.
    if (now - mtime > max_age && fs::remove(entry.path())) ++removed;
  }
  return removed;
}

boost::asio::awaitable<void> AudioManager::start_cleanup_loop() {
  for (;;) {
    // The sleep comes first, so a failed pass also waits a full interval before the next. It stays
    // outside the try, so an exception from it ends the loop instead of being logged as a failed
    // clean-up.
    co_await net::sleep_for(kAudioCleanupInterval);
    try {
      const int n = co_await net::offload([this] { return cleanup_old_segments(); });
      if (n > 0) spdlog::debug("Deleted {} old audio segment(s)", n);
    } catch (const std::exception& e) {
      spdlog::warn("Audio segment cleanup failed: {}", e.what());
    }
  }
}

bool CameraManager::is_available() const { return video_device_present(); }

bool CameraManager::activate() { return active_; }

bool video_device_present(const fs::path& dev) {
  std::error_code ec;
  // With the error-code overloads, a missing or unreadable folder ends the loop and gives false
  // instead of throwing.
  for (fs::directory_iterator it(dev, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("video") && it->is_character_file(ec)) return true;
  }
  return false;
}

void CameraManager::deactivate() {
  active_ = false;
  frames_.clear();
}

SensoryHub::SensoryHub() {
  for (const char* id : {"text", "audio_mic", "video_camera", "terminal"}) {
    channels_.push_back({id, false});
  }
}

// The pointer leads into channels_ and stays valid because the vector does not grow after the
// constructor.
SensoryHub::Channel* SensoryHub::find(std::string_view id) {
  for (auto& c : channels_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

bool SensoryHub::activate_channel(std::string_view id) {
  auto* c = find(id);
  if (!c) return false;
  c->active = true;
  return true;
}

bool SensoryHub::deactivate_channel(std::string_view id) {
  auto* c = find(id);
  if (!c) return false;
  c->active = false;
  return true;
}

bool SensoryHub::is_channel_active(std::string_view id) const {
  for (const auto& c : channels_) {
    if (c.id == id) return c.active;
  }
  return false;
}

AudioManager& get_audio_manager() {
  static AudioManager m;
  return m;
}

CameraManager& get_camera_manager() {
  static CameraManager m;
  return m;
}

const SequenceInfo& SensoryHub::register_sequence(const std::string& sequence_id,
                                                  const std::string& source) {
  // A known id returns here, so its source and start time stay those of the first registration.
  if (auto it = sequences_.find(sequence_id); it != sequences_.end()) return it->second;
  const auto now = net::system_now();
  SequenceInfo info{sequence_id, source, now, now, 0, false};
  spdlog::info("\xF0\x9F\x93\x9D New sequence registered: {}... ({})", sequence_id.substr(0, 8), source);
  return sequences_.emplace(sequence_id, std::move(info)).first->second;
}

const SequenceInfo* SensoryHub::get_sequence(std::string_view sequence_id) const {
  auto it = sequences_.find(sequence_id);
  return it == sequences_.end() ? nullptr : &it->second;
}

void SensoryHub::push_event(SensoryEvent event) {
  if (event.sequence_id) {
    // Registering first guarantees that the find below succeeds. The second lookup is needed
    // because register_sequence returns a const reference.
    register_sequence(*event.sequence_id, "auto");
    auto& info = sequences_.find(*event.sequence_id)->second;
    info.last_activity = net::system_now();
    ++info.message_count;
  }
  // The move comes last because the code above still reads the event's sequence id. Trimming
  // affects only the queue: message_count goes on including dropped events.
  events_.push_back(std::move(event));
  while (events_.size() > kMaxEvents) events_.pop_front();
}

boost::asio::awaitable<void> inject_sensory_for_wake(AgentContext&) { co_return; }

boost::asio::awaitable<void> inject_sensory_context(AgentContext&) { co_return; }

SensoryHub& get_sensory_hub() {
  static SensoryHub hub;
  return hub;
}

void auto_activate_always_on_senses() {
  if (config::settings().CAMERA_MODE != "always_on") return;
  auto& camera = get_camera_manager();
  if (camera.is_active()) return;
  if (!camera.activate()) {
    spdlog::info("Camera always_on: no camera capture is available; the camera stays off");
    return;
  }
  get_sensory_hub().activate_channel("video_camera");
  spdlog::info("Camera auto-activated (always_on)");
}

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
