// The wake word: the process-wide engine that feeds the offline recogniser 8000-byte chunks of
// the microphone and runs a callback when it hears one of its words, and the check of its
// model. Loop thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/sleep.h"
#include "vexo/voice/speech_recognizer.h"
#include "vexo/voice/wake_recognizer.h"

namespace vexo::voice {

inline constexpr std::size_t kChunkSamples = 4000;
inline constexpr std::size_t kChunkBytes = kChunkSamples * 2;

// What tests replace: the wait for a command after a wake word, the offline recogniser and
// the voice session's recogniser (empty: the real ones).
struct WakeTimings {
  net::SleepFn sleep;
  WakeRecognizerFactory recognizer;
  RecognizerFactory session;
};
WakeTimings& wake_timings();

// The acoustic model's folder (the pocketsphinx-en-us package's).
std::filesystem::path wake_word_model_dir();
// Whether the model folder is there (the package installs it; nothing is downloaded).
bool ensure_model(const std::filesystem::path& folder = wake_word_model_dir());

// WAKE_WORD_VARIANTS: split at commas, each trimmed, empty pieces dropped.
std::vector<std::string> split_variants(std::string_view setting);
// Whether an utterance's text is the wake word: not empty, not "[unk]" alone, and holding one
// of the words.
bool is_wake_word(std::string_view heard, const std::vector<std::string>& words);

class WakeWordEngine {
 public:
  using Callback = std::function<boost::asio::awaitable<void>()>;

  WakeWordEngine();
  ~WakeWordEngine();
  WakeWordEngine(const WakeWordEngine&) = delete;
  WakeWordEngine& operator=(const WakeWordEngine&) = delete;

  void set_callback(Callback cb);
  // Loads the model (off the loop) and listens for the word and its variants; false when the
  // model or recogniser cannot be loaded (the engine then ignores audio).
  boost::asio::awaitable<bool> activate(std::string word = "halvo",
                                        std::vector<std::string> variants = {});
  // Inactive, recogniser dropped, buffer emptied.
  void deactivate();
  // 16-bit little-endian mono PCM at 16 kHz; fed in 8000-byte chunks.
  void push_audio(std::string_view pcm);
  // Drops the audio not yet fed.
  void clear_buffer();

  bool is_active() const;
  // The words listened for, then "[unk]" (empty while inactive).
  std::vector<std::string> grammar() const;
  std::size_t buffered() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

WakeWordEngine& get_wake_word_engine();

}  // namespace vexo::voice
