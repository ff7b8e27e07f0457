// The assistant's voice: the client of the ElevenLabs text-to-speech service (REST, version 1,
// at ELEVENLABS_BASE_URL, an environment or env-file setting, "https://api.elevenlabs.io/v1" by
// default). Every request goes through llm::ProxiedHttpClient("elevenlabs"): through the edge
// proxy while it is active (which adds the service's key itself; the user's key is never sent
// there), else straight to the service with the user's ELEVENLABS_API_KEY as `xi-api-key`.
// Use from the event loop's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo::voice {

inline constexpr std::string_view kDefaultTtsModel = "eleven_multilingual_v2";

// The voice settings of one request; an empty `voice_id` is the setting ELEVENLABS_VOICE_ID.
struct SpeechOptions {
  std::string voice_id;
  std::string model_id = std::string(kDefaultTtsModel);
  double stability = 0.5;
  double similarity_boost = 0.75;
  double style = 0.0;
  bool use_speaker_boost = true;
};

// Stability and style by emotion ("happy", "excited", "sad", "calm", "serious"; anything else
// speaks as "neutral": 0.5 and 0.0).
struct VoicePreset {
  double stability = 0.5;
  double style = 0.0;
};
VoicePreset voice_preset(std::string_view emotion);
// Default options with the preset of `emotion`.
SpeechOptions options_for_emotion(std::string_view emotion);

// What generate_speech gives. On success the MP3 is stored as AUDIO_DIR/speech_<UTC time>_<8
// random hex>.mp3; `duration_ms` is its size at 128 kbit/s (bytes / 16).
struct SpeechResult {
  bool success = false;
  std::string error;         // when not success
  std::string audio;         // the MP3 bytes
  std::string audio_base64;  // the same, standard base64
  std::filesystem::path audio_path;
  std::int64_t duration_ms = 0;
  // {success, audio_base64, audio_path, duration_ms} or {success: false, error}.
  boost::json::object to_json() const;
};

struct Voice {
  std::string id;
  std::string name;
  std::string description;
  std::string preview_url;
  boost::json::object to_json() const;
};

// One MP3 piece of a streamed speech (at most 4096 bytes, never empty); return false to stop.
using SpeechSink = std::function<boost::asio::awaitable<bool>(std::string_view)>;

class ElevenLabsTTS {
 public:
  ElevenLabsTTS();
  ~ElevenLabsTTS();
  ElevenLabsTTS(const ElevenLabsTTS&) = delete;
  ElevenLabsTTS& operator=(const ElevenLabsTTS&) = delete;

  // ELEVENLABS_API_KEY is set or the edge proxy is active.
  bool is_configured() const;
  // The setting ELEVENLABS_VOICE_ID, read at every call.
  std::string voice_id() const;

  // Never throws (cancellation aside): every failure is a result with `success` false.
  boost::asio::awaitable<SpeechResult> generate_speech(std::string text, SpeechOptions options = {});
  // Hands the MP3 to `sink` as it arrives. Throws std::runtime_error when not configured
  // ("ElevenLabs API key not configured") or refused ("ElevenLabs stream error (<status>): "
  // and the body's first 200 characters), net::ClientError for a transport failure.
  boost::asio::awaitable<void> stream_speech(std::string text, SpeechOptions options,
                                             SpeechSink sink);
  // The account's voices; empty when not configured or on any failure (logged).
  boost::asio::awaitable<std::vector<Voice>> get_available_voices();

 private:
  struct Impl;
  // Shared with the calls in flight, so that a reset during a call frees nothing in use.
  std::shared_ptr<Impl> impl_;
};

// The process-wide client, created on first use; reset forgets it (the next call makes a new
// one). Loop thread only.
ElevenLabsTTS& get_elevenlabs_tts();
void reset_elevenlabs_tts();

// ELEVENLABS_BASE_URL without trailing slashes.
std::string elevenlabs_base_url();

}  // namespace vexo::voice
