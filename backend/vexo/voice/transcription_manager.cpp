/*
 * Turns pushed audio into transcript lines through one of two engines, with the mode string naming
 * the one in use. In "azure", audio goes straight to the recogniser, whose events deliver text and
 * start or cancel a numbered silence countdown. In "openai", chunks gather in a buffer that is
 * posted as a batch once it is 5 seconds old. Activation tries the speech service first and falls
 * back to batches. The state sits in a shared Impl without locks, so calls, events and spawned
 * coroutines must share one thread.
 */
#include "vexo/voice/transcription_manager.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "net/runtime.h"
#include "net/task.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/llm/proxy.h"
#include "vexo/voice/openai_transcription.h"
#include "wav/wav_header.h"

namespace vexo::voice {

namespace {

constexpr std::string_view kWebmMagic = "\x1a\x45\xdf\xa3";
constexpr std::string_view kNoEngine =
    "🎙️ No STT engine available (configure AZURE_SPEECH_KEY or OPENAI_API_KEY)";

}  // namespace

TranscriptionTimings& transcription_timings() {
  static TranscriptionTimings t;
  return t;
}

bool is_discarded_phrase(std::string_view text) {
  const auto t = halvo::text::trim(text);
  if (t == "." || t == "..." || t == "Merci d'avoir regardé cette vidéo !") return true;
  return t.starts_with("Sous-titres réalisés par la communauté d'") && t.ends_with("Amara.org");
}

// Held by shared_ptr because spawned coroutines and running calls keep it alive after the manager
// is destroyed. While active is true, mode is "azure" or "openai"; during an Azure start, mode is
// already "azure" with active still false.
struct TranscriptionManager::Impl : std::enable_shared_from_this<Impl> {
  bool active = false;
  bool muted = false;
  std::string mode = "none";
  TranscriptionCallback callback;
  SilenceTriggerCallback silence;
  std::unique_ptr<SpeechRecognizer> recognizer;
  bool had_speech = false;
  std::uint64_t countdown = 0;  // the pending countdown's number; a new number cancels it
  bool countdown_pending = false;
  std::uint64_t pushes = 0;
  // Fallback batch.
  std::vector<std::string> buffer;
  // Age is measured on the steady clock, which wall clock changes can't disturb; batch_time holds
  // the wall clock time that the transcript line will carry.
  std::optional<std::chrono::steady_clock::time_point> batch_started;
  std::chrono::system_clock::time_point batch_time;
  bool batch_webm = false;
  // The last WebM chunk that began with the magic bytes; later chunks can't be decoded without it,
  // so it is kept across batches.
  std::optional<std::string> webm_init;
  // True from spawning a batch task until that task runs, so chunks arriving in between don't
  // spawn a second one.
  bool batch_scheduled = false;

  void deliver(const std::string& text, std::chrono::system_clock::time_point ts, bool is_final) {
    if (!callback) return;
    try {
      callback(text, ts, is_final);
    } catch (const std::exception& e) {
      spdlog::error("🎙️ Transcript callback error: {}", e.what());
    }
  }

  void cancel_countdown() {
    if (countdown_pending) ++countdown;
    countdown_pending = false;
  }

  // A sleeping countdown isn't interrupted: it wakes, compares its number with the current one and
  // leaves if they differ. Say number 1 is pending and a new phrase comes: cancelling makes it 2,
  // the new countdown takes 3, and the sleeper holding 1 does nothing.
  void start_countdown() {
    cancel_countdown();
    const auto mine = ++countdown;
    countdown_pending = true;
    auto self = shared_from_this();
    // Self and the number are parameters, not captures: the coroutine frame keeps its parameters,
    // whereas captures would die with the temporary lambda at the end of this statement.
    net::spawn("silence countdown", [](std::shared_ptr<Impl> self, std::uint64_t mine) -> net::awaitable<void> {
      co_await net::sleep_for(transcription_timings().sleep, kSilenceTriggerDelay);
      if (self->countdown != mine) co_return;
      self->countdown_pending = false;
      if (!self->had_speech || !self->silence) co_return;
      // Cleared before the callback runs, so that one stretch of speech triggers it once.
      self->had_speech = false;
      auto cb = self->silence;
      try {
        co_await cb();
      } catch (const std::exception& e) {
        spdlog::error("🎙️ Silence trigger error: {}", e.what());
      }
    }(std::move(self), mine));
  }

  // The handlers hold the Impl weakly, since Impl owns the recogniser that receives them and a
  // strong pointer could keep both alive for good. Each handler that changes state first checks
  // the mode, so events arriving after a stop are ignored.
  RecognizerEvents events() {
    std::weak_ptr<Impl> weak = shared_from_this();
    RecognizerEvents ev;
    ev.recognizing = [weak](const std::string& text) {
      auto self = weak.lock();
      if (!self || text.empty() || self->mode != "azure") return;
      self->cancel_countdown();
      self->deliver(text, net::system_now(), false);
    };
    ev.recognized = [weak](const std::string& text) {
      auto self = weak.lock();
      if (!self || text.empty() || self->mode != "azure") return;
      self->had_speech = true;
      self->deliver(text, net::system_now(), true);
      if (self->silence) {
        self->start_countdown();
        spdlog::debug("🎙️ Silence countdown scheduled");
      }
    };
    ev.speech_start = [weak] {
      auto self = weak.lock();
      if (!self || self->mode != "azure") return;
      self->had_speech = true;
      self->cancel_countdown();
    };
    ev.speech_end = [] { spdlog::debug("🎙️ Speech end detected"); };
    ev.cancelled = [weak](const std::string& reason, const std::string& details) {
      auto self = weak.lock();
      if (!self || self->mode != "azure") return;
      spdlog::warn("🎙️ Azure STT canceled: {} ({})", reason, details);
      if (reason != "error") return;
      spdlog::error("🎙️ Azure STT error: {}", details);
      // The session is gone: stop, so that the status says so and the next switch restarts it.
      net::spawn("transcription stop", [](std::shared_ptr<Impl> self) -> net::awaitable<void> {
        co_await self->stop();
      }(std::move(self)));
    };
    return ev;
  }

  net::awaitable<bool> start_azure(SpeechCredentials creds) {
    auto& make = transcription_timings().recognizer;
    auto rec = make ? make(creds, "fr-FR") : make_service_recognizer(creds, "fr-FR");
    mode = "azure";  // the events check the mode: set before any can come
    try {
      co_await rec->start(events());
    } catch (...) {
      mode = "none";
      throw;
    }
    recognizer = std::move(rec);
    active = true;
    had_speech = false;
    spdlog::info("🎙️ Azure STT activated (continuous recognition started)");
    co_return true;
  }

  void start_fallback() {
    buffer.clear();
    batch_started.reset();
    webm_init.reset();
    active = true;
    mode = "openai";
    spdlog::info("🎙️ OpenAI transcription fallback activated (batches of {} s)", kBatchDuration.count());
  }

  // The first chunk sets the batch's format and start time. There is no timer: age is checked as
  // each chunk arrives, and the chunk that finds the batch old enough is included. With 1-second
  // chunks at 0 to 5 s, the sixth triggers the batch, giving 6 × 32000 = 192000 bytes of PCM.
  void add_to_batch(std::string_view chunk, bool webm) {
    if (buffer.empty()) {
      batch_started = net::steady_now();
      batch_time = net::system_now();
      batch_webm = webm;
    }
    buffer.emplace_back(chunk);
    if (!batch_scheduled && net::steady_now() - *batch_started >= kBatchDuration) {
      batch_scheduled = true;
      net::spawn("transcription batch", [](std::shared_ptr<Impl> self) -> net::awaitable<void> {
        // Cleared before the upload, so audio buffered during it can schedule the next batch.
        self->batch_scheduled = false;
        co_await self->process_batch();
      }(shared_from_this()));
    }
  }

  struct Batch {
    std::string audio;
    std::chrono::system_clock::time_point ts;
    bool webm = false;
  };

  // Empties the buffer without suspending. On an empty buffer it returns empty audio, which
  // send_batch drops as too small.
  Batch take_batch() {
    Batch b;
    for (auto& c : buffer) b.audio += c;
    buffer.clear();
    batch_started.reset();
    b.ts = batch_time;
    b.webm = batch_webm;
    return b;
  }

  net::awaitable<void> process_batch() {
    if (buffer.empty() || mode != "openai") co_return;
    auto b = take_batch();
    auto init = webm_init;
    co_await send_batch(std::move(b), std::move(init));
  }

  net::awaitable<void> send_batch(Batch b, std::optional<std::string> init) {
    std::string audio = std::move(b.audio);
    // Measured before any header is added: 5000 bytes is about 156 ms of 16 kHz 16-bit mono PCM.
    if (audio.size() < kMinAudioSize) co_return;
    TranscriptionCall call;
    if (b.webm) {
      if (!audio.starts_with(kWebmMagic)) {
        if (!init) co_return;
        audio = *init + audio;
      }
      call.filename = "audio.webm";
      call.content_type = "audio/webm";
    } else {
      // Raw PCM needs a header stating its rate and length; a 192000-byte batch goes out as 192044
      // bytes.
      const auto h = halvo::wav::header(16000, static_cast<std::uint32_t>(audio.size()));
      audio.insert(0, reinterpret_cast<const char*>(h.data()), h.size());
      call.filename = "audio.wav";
      call.content_type = "audio/wav";
    }
    call.audio = std::move(audio);
    call.model = "gpt-4o-transcribe";
    const auto endpoint = llm::get_raw_openai_client();
    call.base_url = endpoint.base_url;
    std::string text;
    try {
      call.headers = co_await llm::get_fresh_proxy_headers();
      call.headers.set("Authorization", "Bearer " + endpoint.api_key);
      text = co_await post_transcription(std::move(call));
    } catch (const std::exception& e) {
      spdlog::error("🎙️ OpenAI transcription error: {}", e.what());
      co_return;
    }
    text = halvo::text::trimmed(text);
    if (text.empty() || is_discarded_phrase(text)) co_return;
    // The line carries the time its first chunk arrived, not the time the answer came.
    deliver(text, b.ts, true);
  }

  net::awaitable<void> stop() {
    if (!active) co_return;
    if (mode == "azure") {
      cancel_countdown();
      // State is reset before the first suspension, so events raised while the recogniser stops
      // find mode "none" and are ignored.
      auto rec = std::move(recognizer);
      mode = "none";
      active = false;
      had_speech = false;
      if (rec) {
        try {
          co_await rec->stop();
        } catch (const std::exception& e) {
          spdlog::warn("🎙️ Azure STT stop failed: {}", e.what());
        }
      }
    } else if (mode == "openai") {
      // What is buffered is sent as one last batch (when large enough), the manager already
      // stopped so that a new start meanwhile begins afresh.
      auto last = take_batch();
      auto init = std::move(webm_init);
      // Moving from an optional leaves it holding a moved-from value, so it must be reset too.
      webm_init.reset();
      mode = "none";
      active = false;
      co_await send_batch(std::move(last), std::move(init));
    }
    mode = "none";
    active = false;
    spdlog::info("🎙️ Transcription deactivated");
  }
};

TranscriptionManager::TranscriptionManager() : impl_(std::make_shared<Impl>()) {}
TranscriptionManager::~TranscriptionManager() = default;

bool TranscriptionManager::is_active() const { return impl_->active; }
std::string TranscriptionManager::mode() const { return impl_->mode; }
bool TranscriptionManager::is_muted() const { return impl_->muted; }

void TranscriptionManager::set_callback(TranscriptionCallback cb) { impl_->callback = std::move(cb); }
void TranscriptionManager::set_silence_callback(SilenceTriggerCallback cb) {
  impl_->silence = std::move(cb);
}

// Holding impl_ in a local keeps the state alive if the manager is destroyed during an await.
net::awaitable<bool> TranscriptionManager::activate() {
  auto self = impl_;
  if (self->active) co_return true;
  const auto& s = config::settings();
  if (!s.AZURE_SPEECH_KEY.empty()) {
    std::string failure;
    try {
      SpeechCredentials creds{s.AZURE_SPEECH_KEY, s.AZURE_SPEECH_REGION.empty() ? "westeurope" : s.AZURE_SPEECH_REGION};
      if (co_await self->start_azure(std::move(creds))) co_return true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    spdlog::error("🎙️ Azure STT activation failed: {}", failure);
  }
  if (!s.OPENAI_API_KEY.empty()) {
    self->start_fallback();
    co_return true;
  }
  spdlog::warn("{}", kNoEngine);
  co_return false;
}

// An empty key from the credentials lookup isn't an error: it leads to the fallback unlogged.
// Unlike in activate, an active proxy is enough for the fallback, without a local OpenAI key.
net::awaitable<bool> TranscriptionManager::activate_async() {
  auto self = impl_;
  if (self->active) co_return true;
  std::string failure;
  try {
    const auto creds = co_await llm::resolve_azure_credentials();
    if (!creds.key.empty()) {
      SpeechCredentials sc{creds.key, creds.region.empty() ? "westeurope" : creds.region};
      if (co_await self->start_azure(std::move(sc))) co_return true;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) spdlog::error("🎙️ Azure STT activation failed: {}", failure);
  if (!config::settings().OPENAI_API_KEY.empty() || llm::is_proxy_active()) {
    self->start_fallback();
    co_return true;
  }
  spdlog::warn("{}", kNoEngine);
  co_return false;
}

net::awaitable<void> TranscriptionManager::deactivate() {
  auto self = impl_;
  co_await self->stop();
}

void TranscriptionManager::mute() {
  impl_->muted = true;
  impl_->cancel_countdown();
  spdlog::info("🎙️ Transcription muted");
}

// A countdown still pending isn't cancelled, but it finds had_speech false and ends without the
// callback, unless speech sets it again.
void TranscriptionManager::unmute() {
  impl_->muted = false;
  impl_->had_speech = false;
  spdlog::info("🎙️ Transcription unmuted");
}

void TranscriptionManager::push_audio(std::string_view pcm) {
  auto& m = *impl_;
  if (!m.active) {
    spdlog::debug("🎙️ push_audio called but inactive (mode={}) — dropping", m.mode);
    return;
  }
  if (m.muted || pcm.empty()) return;
  if (++m.pushes == 1 || m.pushes % 100 == 0)
    spdlog::debug("🎙️ push_audio #{} ({} bytes)", m.pushes, pcm.size());
  if (m.mode == "azure" && m.recognizer) {
    m.recognizer->push(pcm);
  } else if (m.mode == "openai") {
    // PCM and WebM bytes can't share one batch, so whichever format came first wins until the
    // buffer is taken.
    if (!m.buffer.empty() && m.batch_webm) return;  // a WebM batch is being built
    m.add_to_batch(pcm, false);
  }
}

void TranscriptionManager::receive_audio_chunk_webm(std::string_view chunk) {
  auto& m = *impl_;
  if (m.mode != "openai" || chunk.empty()) return;
  if (chunk.starts_with(kWebmMagic)) {
    m.webm_init = std::string(chunk);
    return;
  }
  if (!m.buffer.empty() && !m.batch_webm) return;
  m.add_to_batch(chunk, true);
}

TranscriptionManager& get_transcription_manager() {
  static TranscriptionManager manager;
  return manager;
}

}  // namespace vexo::voice
