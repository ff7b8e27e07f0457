// The live speech-to-text of the open ears: 16 kHz mono PCM in, transcript lines out to a
// callback (the microphone store's add_transcription). It prefers the speech service's
// continuous recognition (interim and final results as the user speaks; mode "azure") and falls
// back to 5-second WAV batches sent to an OpenAI-compatible transcription endpoint (mode
// "openai"). In mode "azure" a final phrase followed by 1.5 s without new speech runs the silence
// callback (the voice trigger of always-on listening). One manager per process; loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/sleep.h"
#include "vexo/voice/speech_recognizer.h"

namespace vexo::voice {

using TranscriptionCallback =
    std::function<void(const std::string& text, std::chrono::system_clock::time_point ts, bool is_final)>;
using SilenceTriggerCallback = std::function<boost::asio::awaitable<void>()>;

inline constexpr std::chrono::milliseconds kSilenceTriggerDelay{1500};
inline constexpr std::chrono::seconds kBatchDuration{5};
inline constexpr std::size_t kMinAudioSize = 5000;

// The waits of the manager: the silence countdown's sleep (tests step it) and how the speech
// service's recogniser is made (tests give a scripted one).
struct TranscriptionTimings {
  net::SleepFn sleep;
  RecognizerFactory recognizer;  // empty: the speech service's WebSocket recogniser
};
TranscriptionTimings& transcription_timings();

// A fallback text the model invents on silence or noise, never a transcript line.
bool is_discarded_phrase(std::string_view text);

class TranscriptionManager {
 public:
  TranscriptionManager();
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  bool is_active() const;
  std::string mode() const;  // "none", "azure" or "openai"
  bool is_muted() const;

  void set_callback(TranscriptionCallback cb);
  void set_silence_callback(SilenceTriggerCallback cb);

  // Starts an engine with the locally entered keys only: AZURE_SPEECH_KEY, else
  // OPENAI_API_KEY. True once active.
  boost::asio::awaitable<bool> activate();
  // The same with the credentials the edge proxy may hand out.
  boost::asio::awaitable<bool> activate_async();
  // Stops the engine (mode "none"). A buffered fallback batch of 5000 bytes or more is sent first.
  boost::asio::awaitable<void> deactivate();

  void mute();
  void unmute();

  // 16-bit little-endian mono PCM at 16 kHz; dropped while inactive or muted.
  void push_audio(std::string_view pcm);
  // A WebM/Opus chunk, in mode "openai" only.
  void receive_audio_chunk_webm(std::string_view chunk);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

TranscriptionManager& get_transcription_manager();

}  // namespace vexo::voice
