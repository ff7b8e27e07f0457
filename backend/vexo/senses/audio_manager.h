// The assistant's ear memory: while the ears are open, the microphone audio the main window
// streams is kept as one-minute PCM files, and the transcript lines of the live speech engine
// are kept in a rolling buffer mirrored to a JSON file (written by one worker thread) and
// announced to every window as transcription_update.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo::senses {

struct TranscriptionSegment {
  std::string text;
  std::chrono::system_clock::time_point timestamp;
  bool is_final = true;
  boost::json::object to_dict() const;
};

struct AudioSegment {
  std::string segment_id;
  std::chrono::system_clock::time_point start_time;
  std::optional<std::chrono::system_clock::time_point> end_time;
  std::filesystem::path path;
  std::size_t total_bytes = 0;
};

class AudioManager {
 public:
  static constexpr std::chrono::seconds kSegmentDuration{60};
  // A segment is also written once it holds 60 s of 16 kHz 16-bit audio, so that a client
  // sending faster than real time cannot grow it without bound.
  static constexpr std::size_t kSegmentMaxBytes = 1'920'000;
  static constexpr std::chrono::seconds kCleanupInterval{60};
  static constexpr std::size_t kMaxTranscriptionBuffer = 2000;

  // Creates `storage_dir` with its parents; `retention` is how long segments, leftover
  // segment files and transcript lines are kept.
  AudioManager(std::filesystem::path storage_dir, std::chrono::minutes retention);
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  bool is_active() const { return active_; }
  // A chunk arrived less than 5 s ago.
  bool is_receiving() const;
  bool activate();
  void deactivate();
  void receive_audio_chunk(std::string_view bytes);

  void add_transcription(const std::string& text,
                         std::optional<std::chrono::system_clock::time_point> ts = std::nullopt,
                         bool is_final = true);
  // The newest final line and its UTC clock time "HH:MM:SS".
  std::optional<std::pair<std::string, std::string>> get_last_final_transcription() const;
  std::string get_recent_transcription(int minutes = 10) const;
  std::string format_for_context(int minutes = 10) const;

  // Drops segments and transcript lines past the retention, and segment files of earlier runs
  // past it; the number of segments removed.
  int cleanup_old_segments();
  boost::asio::awaitable<void> start_cleanup_loop();

  boost::json::object get_status() const;
  long long total_segments() const;
  long long total_transcription_chars() const;
  const std::filesystem::path& storage_dir() const { return dir_; }
  // Waits until the transcript file reflects every change asked so far (tests and shutdown).
  void flush();

 private:
  void save_segment_locked();
  void request_save();
  void writer_loop();

  std::filesystem::path dir_;
  std::chrono::minutes retention_;
  bool active_ = false;
  std::optional<std::chrono::system_clock::time_point> last_chunk_time_;
  long long chunks_received_ = 0;

  mutable std::mutex mu_;
  std::string buffer_;
  std::optional<std::chrono::system_clock::time_point> segment_start_;
  std::map<std::string, AudioSegment> segments_;
  std::deque<TranscriptionSegment> lines_;

  // The transcript file's writer: asks collapse into one write of the newest buffer.
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::uint64_t asked_ = 0, written_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

// Thread: the loop thread; the store's own writer thread takes its lock.
AudioManager& get_audio_manager();

}  // namespace vexo::senses
