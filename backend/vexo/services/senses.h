// The senses the start-up sequence touches: microphone and camera managers, the sensory hub's
// channels, the always-on activation and the offline wake-word model check.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo {
struct AgentContext;
}

namespace vexo::senses {

// How often the audio manager's clean-up loop deletes old audio segments.
inline constexpr std::chrono::seconds kAudioCleanupInterval{300};

// This build has no microphone capture for the senses and no camera capture: the managers say
// so (activate answers false, nothing reports itself active) rather than pretending to run.
class AudioManager {
 public:
  bool is_active() const { return active_; }
  // False: no capture can start here (the sense stays inactive).
  bool activate();
  void deactivate();
  // Deletes the plain files of AUDIO_SEGMENTS_DIR older than AUDIO_RETENTION_MINUTES; returns
  // how many. Blocking.
  int cleanup_old_segments() const;
  // Runs until cancelled: every kAudioCleanupInterval, cleanup_old_segments off the loop; a
  // failure is logged as "Audio segment cleanup failed: <error>" and the loop goes on.
  boost::asio::awaitable<void> start_cleanup_loop();
  // What the open microphone has heard: segments stored and characters transcribed.
  long long total_segments() const { return total_segments_; }
  long long total_transcription_chars() const { return total_transcription_chars_; }

 private:
  bool active_ = false;
  long long total_segments_ = 0;
  long long total_transcription_chars_ = 0;
};

class CameraManager {
 public:
  bool is_active() const { return active_; }
  // Whether the machine has a video device (/dev/video*).
  bool is_available() const;
  // False: no camera capture can start here (the sense stays inactive).
  bool activate();
  // Also drops the frames held.
  void deactivate();
  void add_frame(std::string jpeg) { frames_.push_back(std::move(jpeg)); }
  std::size_t frame_count() const { return frames_.size(); }

 private:
  bool active_ = false;
  std::vector<std::string> frames_;
};

// One thing a sense or an outside caller reports; the hub keeps it unchanged.
struct SensoryEvent {
  std::string channel_type;  // "text", "audio", "video", "terminal"
  std::string channel_id;
  std::string event_type;
  std::string priority;
  std::string content;
  boost::json::object metadata;
  std::chrono::system_clock::time_point timestamp;
  std::optional<std::string> sequence_id;
};

// What the hub knows of one conversation.
struct SequenceInfo {
  std::string sequence_id;
  std::string source;
  std::chrono::system_clock::time_point started_at;
  std::chrono::system_clock::time_point last_activity;
  int message_count = 0;
  bool is_active = false;
};

// The channels of perception that feed the prompt.
class SensoryHub {
 public:
  static constexpr std::size_t kMaxEvents = 200;

  SensoryHub();
  // Switch one channel; false when no channel has that id.
  bool activate_channel(std::string_view id);
  bool deactivate_channel(std::string_view id);
  bool is_channel_active(std::string_view id) const;

  // Creates the conversation's record when its id is unknown; a known one keeps its source.
  const SequenceInfo& register_sequence(const std::string& sequence_id,
                                        const std::string& source = "user");
  const SequenceInfo* get_sequence(std::string_view sequence_id) const;
  // Keeps the event (the last kMaxEvents) and counts it for its conversation, registering an
  // unknown one with the source "auto".
  void push_event(SensoryEvent event);
  const std::deque<SensoryEvent>& events() const { return events_; }

 private:
  struct Channel {
    std::string id;
    bool active = false;
  };
  Channel* find(std::string_view id);
  std::vector<Channel> channels_;
  std::deque<SensoryEvent> events_;
  std::map<std::string, SequenceInfo, std::less<>> sequences_;
};

// Whether `dev` holds a video device (a character device named video<N>).
bool video_device_present(const std::filesystem::path& dev = "/dev");

// Thread: the managers of this file, the loop thread only.
AudioManager& get_audio_manager();
CameraManager& get_camera_manager();
SensoryHub& get_sensory_hub();

// Prepares a context for a run that wakes the assistant from outside with what the senses
// currently hold. No sense captures anything in this build, so nothing is added; never fails.
boost::asio::awaitable<void> inject_sensory_for_wake(AgentContext& ctx);
// Adds what the active senses perceive (the camera's latest frame, recent speech) to a
// conversation before a channel's run. No sense captures anything in this build: adds nothing.
boost::asio::awaitable<void> inject_sensory_context(AgentContext& ctx);

// When CAMERA_MODE is "always_on" and the camera is not active: activates the camera and,
// when that succeeds, the channel "video_camera", logging "Camera auto-activated
// (always_on)"; otherwise logs that no camera can be activated.
void auto_activate_always_on_senses();

// The offline French wake-word model's folder: PROJECT_ROOT/models/vosk-model-small-fr.
std::filesystem::path wake_word_model_dir();
// Whether the model folder exists. This build cannot fetch the model: a missing folder is
// logged and reported as unavailable. Blocking.
bool ensure_model(const std::filesystem::path& folder);

}  // namespace vexo::senses
