/*
 * Speaks text through the ElevenLabs HTTP API: as a whole MP3 that is stored and returned in
 * base64, or as a stream of pieces handed to a sink; it also lists the voices. Requests go through
 * a client shared by the calls of one instance, with the key, voice and base URL read from the
 * settings at call time. A local key or an active proxy is needed before anything is sent.
 * Failures surface differently: generate_speech puts them in its result, stream_speech throws, and
 * get_available_voices logs them and returns an empty list.
 */
#include "vexo/voice/tts.h"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

#include "net/client.h"
#include "text/text.h"
#include "vexo/automation/env_settings.h"
#include "vexo/config/settings.h"
#include "vexo/llm/pkce.h"
#include "vexo/llm/proxy.h"
#include "vexo/utils/utf8.h"
#include "vexo/voice/audio_files.h"

namespace vexo::voice {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDefaultElevenLabsBase = "https://api.elevenlabs.io/v1";
constexpr std::size_t kStreamPiece = 4096;

std::string first_chars(std::string_view body, std::size_t n) {
  return std::string(utils::utf8_prefix(body, n));
}

json::object request_body(const std::string& text, const SpeechOptions& o) {
  return json::object{{"text", text},
                      {"model_id", o.model_id},
                      {"voice_settings", json::object{{"stability", o.stability},
                                                      {"similarity_boost", o.similarity_boost},
                                                      {"style", o.style},
                                                      {"use_speaker_boost", o.use_speaker_boost}}}};
}

std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// An optional lets reset_elevenlabs_tts destroy the instance and the next get_elevenlabs_tts build
// a new one.
std::optional<ElevenLabsTTS>& instance() {
  static std::optional<ElevenLabsTTS> tts;
  return tts;
}

}  // namespace

// Names match exactly, case included: "Happy" or an empty name falls through to the neutral {0.5,
// 0.0}.
VoicePreset voice_preset(std::string_view emotion) {
  if (emotion == "happy") return {0.4, 0.3};
  if (emotion == "excited") return {0.3, 0.5};
  if (emotion == "sad") return {0.6, 0.2};
  if (emotion == "calm") return {0.7, 0.1};
  if (emotion == "serious") return {0.8, 0.1};
  return {0.5, 0.0};
}

// Only stability and style depend on the emotion; the voice, model and other options keep their
// defaults.
SpeechOptions options_for_emotion(std::string_view emotion) {
  SpeechOptions o;
  const auto p = voice_preset(emotion);
  o.stability = p.stability;
  o.style = p.style;
  return o;
}

// A failure carries only the error text. On success the raw audio bytes are left out, since the
// base64 field already holds them.
json::object SpeechResult::to_json() const {
  if (!success) return json::object{{"success", false}, {"error", error}};
  return json::object{{"success", true},
                      {"audio_base64", audio_base64},
                      {"audio_path", audio_path.string()},
                      {"duration_ms", duration_ms}};
}

json::object Voice::to_json() const {
  return json::object{
      {"id", id}, {"name", name}, {"description", description}, {"preview_url", preview_url}};
}

// Callers append paths that begin with a slash, so trailing ones are removed: a setting ending in
// "/v1//" comes back ending in "/v1".
std::string elevenlabs_base_url() {
  auto base = automation::env_setting("ELEVENLABS_BASE_URL", kDefaultElevenLabsBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Each request holds its own shared_ptr to this, so the client outlives a reset_elevenlabs_tts
// during an await.
struct ElevenLabsTTS::Impl {
  llm::ProxiedHttpClient http{"elevenlabs", 60s};

  net::Headers headers(bool audio) const {
    net::Headers h;
    h.set("Content-Type", "application/json");
    if (audio) h.set("Accept", "audio/mpeg");
    const auto& key = config::settings().ELEVENLABS_API_KEY;
    // With no local key the header is left out; is_configured lets such a request through only
    // while the proxy is active.
    if (!key.empty()) h.set("xi-api-key", key);
    return h;
  }
};

ElevenLabsTTS::ElevenLabsTTS() : impl_(std::make_shared<Impl>()) {}
ElevenLabsTTS::~ElevenLabsTTS() = default;

bool ElevenLabsTTS::is_configured() const {
  return !config::settings().ELEVENLABS_API_KEY.empty() || llm::is_proxy_active();
}

std::string ElevenLabsTTS::voice_id() const { return config::settings().ELEVENLABS_VOICE_ID; }

boost::asio::awaitable<SpeechResult> ElevenLabsTTS::generate_speech(std::string text,
                                                                    SpeechOptions options) {
  SpeechResult result;
  if (!is_configured()) {
    result.error = "ElevenLabs API key not configured. Set ELEVENLABS_API_KEY in settings.";
    co_return result;
  }
  const auto self = impl_;
  const std::string voice = options.voice_id.empty() ? voice_id() : options.voice_id;
  std::optional<std::string> failure;
  net::ClientResponse res;
  try {
    llm::ProxiedRequestOptions ro;
    ro.body = json::serialize(request_body(text, options));
    ro.timeout = std::chrono::milliseconds(60s);
    auto headers = self->headers(true);
    std::string url = elevenlabs_base_url() + "/text-to-speech/" + voice;
    res = co_await self->http.post(std::move(url), std::move(headers), std::move(ro));
  } catch (const net::ClientError& e) {
    failure = e.timed_out ? std::string("ElevenLabs API timeout - text may be too long")
                          : std::string(e.what());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    spdlog::error("ElevenLabs TTS failed: {}", *failure);
    result.error = *failure;
    co_return result;
  }
  if (res.status != 200) {
    spdlog::error("ElevenLabs API error: {}", res.status);
    result.error = "ElevenLabs API error (" + std::to_string(res.status) +
                   "): " + first_chars(res.body, 200);
    co_return result;
  }
  try {
    // The file must be written before the body is moved into result.audio below. If it can't be,
    // the whole call fails although the audio was received.
    result.audio_path = store_audio_file("speech", "mp3", true, res.body);
  } catch (const std::exception& e) {
    result.error = e.what();
    co_return result;
  }
  result.audio = std::move(res.body);
  result.audio_base64 = llm::base64_encode(result.audio);
  // An estimate that takes 16 bytes per millisecond, the rate of a 128 kbit/s MP3: 48000 bytes
  // give 3000 ms.
  result.duration_ms = static_cast<std::int64_t>(result.audio.size() / 16);
  result.success = true;
  spdlog::info("🔊 Speech generated: {} bytes, ~{} ms ({})", result.audio.size(),
               result.duration_ms, result.audio_path.filename().string());
  co_return result;
}

boost::asio::awaitable<void> ElevenLabsTTS::stream_speech(std::string text, SpeechOptions options,
                                                          SpeechSink sink) {
  if (!is_configured()) throw std::runtime_error("ElevenLabs API key not configured");
  const auto self = impl_;
  const std::string voice = options.voice_id.empty() ? voice_id() : options.voice_id;
  llm::ProxiedRequestOptions ro;
  ro.body = json::serialize(request_body(text, options));
  ro.timeout = std::chrono::milliseconds(10s);
  auto headers = self->headers(true);
  std::string url = elevenlabs_base_url() + "/text-to-speech/" + voice + "/stream";
  // Cuts each received chunk into pieces of at most 4096 bytes: 10000 bytes become 4096, 4096 and
  // 1808. Short remainders aren't joined with the next chunk. Capturing sink by reference holds
  // because this coroutine, which owns it, awaits the whole stream. When the sink returns false,
  // the rest of the chunk is skipped and false is passed to the client.
  net::ChunkSink pieces = [&sink](std::string_view data) -> boost::asio::awaitable<bool> {
    while (!data.empty()) {
      const auto piece = data.substr(0, kStreamPiece);
      data.remove_prefix(piece.size());
      if (!co_await sink(piece)) co_return false;
    }
    co_return true;
  };
  std::string method = "POST";
  const auto res = co_await self->http.stream(std::move(method), std::move(url), std::move(headers),
                                               std::move(ro), std::move(pieces));
  if (res.status != 200) {
    // The error body may hold broken UTF-8, so it is repaired before being shortened for the
    // message.
    throw std::runtime_error("ElevenLabs stream error (" + std::to_string(res.status) +
                             "): " + first_chars(halvo::text::repair_utf8(res.body), 200));
  }
}

boost::asio::awaitable<std::vector<Voice>> ElevenLabsTTS::get_available_voices() {
  std::vector<Voice> voices;
  if (!is_configured()) co_return voices;
  const auto self = impl_;
  try {
    net::Headers h;
    const auto& key = config::settings().ELEVENLABS_API_KEY;
    if (!key.empty()) h.set("xi-api-key", key);
    llm::ProxiedRequestOptions ro;
    ro.timeout = std::chrono::milliseconds(30s);
    std::string url = elevenlabs_base_url() + "/voices";
    const auto res = co_await self->http.get(std::move(url), std::move(h), std::move(ro));
    if (res.status != 200) {
      spdlog::warn("Failed to get voices: {}", res.status);
      co_return voices;
    }
    const auto body = res.json();
    // as_object throws on any other JSON kind, so the type is checked first; an unexpected shape
    // gives an empty list.
    const auto* list = body.is_object() ? body.as_object().if_contains("voices") : nullptr;
    if (!list || !list->is_array()) co_return voices;
    for (const auto& v : list->as_array()) {
      if (!v.is_object()) continue;
      const auto& o = v.as_object();
      voices.push_back(Voice{text_of(o, "voice_id"), text_of(o, "name"),
                             text_of(o, "description"), text_of(o, "preview_url")});
    }
  } catch (const std::exception& e) {
    spdlog::warn("Error getting voices: {}", e.what());
    // Drops voices gathered before the exception, so a failure midway doesn't return a partial
    // list.
    voices.clear();
  }
  co_return voices;
}

// The reference is valid only until reset_elevenlabs_tts; fetch it again rather than keep it.
ElevenLabsTTS& get_elevenlabs_tts() {
  auto& tts = instance();
  if (!tts) tts.emplace();
  return *tts;
}

void reset_elevenlabs_tts() { instance().reset(); }

}  // namespace vexo::voice
