// The assistant's single view of what reaches it: the channels of perception (user text,
// webhooks, microphone, camera, screen, one channel per background terminal), a ring of the
// latest events of every channel, and the conversations those events belong to. It lives in
// memory only and renders itself as French Markdown for the prompt and the sensory tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace vexo::senses {

using Clock = std::chrono::system_clock;

enum class ChannelType { text, audio, video, terminal };
enum class ChannelState { active, inactive, listening, error };

std::string_view to_string(ChannelType t);

struct SensoryEvent {
  ChannelType channel_type = ChannelType::text;
  std::string channel_id;
  std::string event_type;
  std::string priority;
  std::string content;
  boost::json::object metadata;
  Clock::time_point timestamp{};  // left empty: the moment it is pushed
  std::optional<std::string> sequence_id;

  // The eight keys; content cut to 200 characters (null when empty), timestamp in ISO 8601.
  boost::json::object to_dict() const;
};

class Channel {
 public:
  Channel(ChannelType type, std::string id, std::string name)
      : channel_type(type), channel_id(std::move(id)), name(std::move(name)) {}
  virtual ~Channel() = default;

  ChannelType channel_type;
  std::string channel_id;
  std::string name;
  ChannelState state = ChannelState::inactive;
  std::optional<Clock::time_point> last_activity;
  std::deque<SensoryEvent> events;
  std::size_t max_events = 50;
  boost::json::object metadata;

  void activate();
  void deactivate();
  void add_event(const SensoryEvent& e);
  std::vector<SensoryEvent> get_recent_events(std::size_t limit = 10) const;
  std::string get_status_emoji() const;
  virtual std::string to_context_line() const;

 protected:
  std::string base_line() const;
};

class TextChannel : public Channel {
 public:
  TextChannel(std::string id, std::string name, std::string source = "user");
  std::string source;
};

class AudioChannel : public Channel {
 public:
  AudioChannel(std::string id, std::string name);
  int sample_rate = 16000;
  bool is_transcribing = false;
  std::optional<std::string> last_transcript;
  std::string to_context_line() const override;
};

class VideoChannel : public Channel {
 public:
  VideoChannel(std::string id, std::string name, std::string source_type = "camera");
  std::string source_type;
  std::optional<std::pair<int, int>> resolution;
  double fps = 0.5;
  std::optional<std::string> last_frame_description;
  std::string to_context_line() const override;
};

class TerminalChannel : public Channel {
 public:
  TerminalChannel(std::string terminal_id, std::string command);
  std::string terminal_id;
  std::string command;
  std::vector<std::string> detected_urls;
  std::string to_context_line() const override;
};

struct SequenceInfo {
  std::string sequence_id;
  Clock::time_point created_at;
  Clock::time_point last_activity;
  int message_count = 0;
  std::optional<std::string> last_user_message;
  std::optional<std::string> last_assistant_message;
  std::string source = "user";
  bool is_active = false;

  std::string to_context_line() const;
};

class SensoryHub {
 public:
  static constexpr std::size_t kMaxEvents = 200;
  using Callback = std::function<void(const SensoryEvent&)>;

  // The default channels: text_user, text_webhook, audio_mic, video_camera, video_screen.
  SensoryHub();

  Channel* get_channel(std::string_view id);
  const Channel* get_channel(std::string_view id) const;
  std::vector<const Channel*> get_channels_by_type(ChannelType t) const;
  bool activate_channel(std::string_view id);
  bool deactivate_channel(std::string_view id);
  // Whether the channel exists and is not inactive.
  bool is_channel_active(std::string_view id) const;
  TerminalChannel& register_terminal_channel(const std::string& terminal_id,
                                             const std::string& command);
  void unregister_terminal_channel(const std::string& terminal_id);

  void push_event(SensoryEvent event);
  void register_callback(Callback cb);
  std::vector<SensoryEvent> get_recent_events(std::size_t limit = 20,
                                              std::optional<ChannelType> type = std::nullopt,
                                              std::optional<std::string> priority = std::nullopt) const;
  const std::deque<SensoryEvent>& events() const { return ring_; }

  // A known sequence keeps its first source.
  const SequenceInfo& register_sequence(const std::string& sequence_id,
                                        const std::string& source = "user");
  void set_active_sequence(std::string_view sequence_id);
  // Most recent activity first.
  std::vector<const SequenceInfo*> get_active_sequences(int max_age_minutes = 30) const;
  const SequenceInfo* get_sequence(std::string_view sequence_id) const;
  std::size_t sequence_count() const { return sequences_.size(); }
  // Forgets sequences without activity for `idle`; how many went.
  std::size_t forget_idle_sequences(Clock::duration idle);

  std::string format_sensory_state() const;
  std::string get_context_summary() const;
  double estimate_context_load() const;

 private:
  struct Seq {
    SequenceInfo info;
    std::uint64_t order = 0;
  };
  std::size_t terminal_count() const;
  std::vector<std::unique_ptr<Channel>> channels_;  // insertion order
  std::map<std::string, Seq, std::less<>> sequences_;
  std::uint64_t next_order_ = 0;
  std::deque<SensoryEvent> ring_;
  std::vector<Callback> callbacks_;
};

// Thread: the loop thread only.
SensoryHub& get_sensory_hub();

}  // namespace vexo::senses
