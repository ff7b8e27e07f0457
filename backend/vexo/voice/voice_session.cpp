/*
 * Streams sound to a speech recogniser and passes on at most one phrase each time it is unmuted.
 * The recogniser starts in a spawned coroutine, so a session can be used, or stopped, before it is
 * there; `ended_` settles that race. A recognised phrase, a cancellation and `stop` each mute the
 * session again.
 */
#include "vexo/voice/voice_session.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/voice/wake_word_engine.h"

namespace vexo::voice {

std::shared_ptr<VoiceSession> VoiceSession::open(OnRecognised on_recognised,
                                                 SpeechCredentials credentials) {
  std::shared_ptr<VoiceSession> session(new VoiceSession(std::move(on_recognised)));
  if (credentials.key.empty()) {
    spdlog::warn("🎙️ Voice session not started: no speech service key");
    // Without a key the caller still gets a session, not a null pointer; it has no recogniser.
    return session;
  }
  net::spawn("voice session start", start(session, std::move(credentials)));
  return session;
}

// `self` is held by value, which keeps the session alive across the suspensions of the start.
boost::asio::awaitable<void> VoiceSession::start(std::shared_ptr<VoiceSession> self,
                                                 SpeechCredentials credentials) {
  std::unique_ptr<SpeechRecognizer> rec;
  std::string failure;
  try {
    auto& make = wake_timings().session;
    rec = make ? make(credentials, "fr-FR") : make_service_recognizer(credentials, "fr-FR");
    // The session owns the recogniser and the recogniser holds these callbacks; a shared pointer
    // in them would be a cycle that frees neither.
    std::weak_ptr<VoiceSession> weak = self;
    RecognizerEvents events;
    events.recognized = [weak](const std::string& text) {
      if (auto s = weak.lock()) s->recognised(text);
    };
    events.cancelled = [weak](const std::string& reason, const std::string& details) {
      if (auto s = weak.lock()) s->cancelled(reason, details);
    };
    co_await rec->start(std::move(events));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    spdlog::error("🎙️ Voice session failed to start: {}", failure);
    co_return;
  }
  // A `stop` during the wait above found `recognizer_` still empty and could only set `ended_`, so
  // the new recogniser has to be closed here.
  if (self->ended_) {  // stopped while it started
    co_await rec->stop();
    co_return;
  }
  self->recognizer_ = std::move(rec);
  spdlog::info("🎙️ Voice session open (muted — waiting for wake word)");
}

VoiceSession::~VoiceSession() = default;

void VoiceSession::unmute() { muted_ = false; }
void VoiceSession::mute() { muted_ = true; }

void VoiceSession::push_audio(std::string_view pcm) {
  if (muted_ || !is_ready()) return;
  try {
    recognizer_->push(pcm);
  } catch (const std::exception& e) {
    spdlog::warn("🎙️ Voice session write failed: {}", e.what());
  }
}

void VoiceSession::recognised(const std::string& raw) {
  const std::string text(halvo::text::trim(raw));
  if (muted_ || text.empty()) return;
  muted_ = true;  // one phrase per wake
  spdlog::info("🎙️ Voice session heard: '{}'", text);
  if (!on_recognised_) return;
  // The callback and the phrase are passed as parameters, not captured: the lambda is a temporary
  // that is gone after this statement, while parameters live in the coroutine's frame.
  net::spawn("voice command dispatch",
             [](OnRecognised run, std::string phrase) -> net::awaitable<void> {
               try {
                 co_await run(std::move(phrase));
               } catch (const std::exception& e) {
                 spdlog::error("🎙️ Dispatch error: {}", e.what());
               }
             }(on_recognised_, text));
}

void VoiceSession::cancelled(const std::string& reason, const std::string& details) {
  // Set even when muted, though a muted session ends silently, without the warning or the
  // callback.
  ended_ = true;  // the recogniser reopens what it can itself: a cancellation is for good
  if (muted_) return;
  muted_ = true;
  spdlog::warn("🎙️ Voice session cancelled: {} ({})", reason, details);
  if (on_cancelled_) on_cancelled_();
}

boost::asio::awaitable<void> VoiceSession::stop() {
  muted_ = true;
  // Moved out before the wait, so that a second `stop` meanwhile finds nothing to close.
  auto rec = std::move(recognizer_);
  if (rec) {
    try {
      co_await rec->stop();
    } catch (const std::exception&) {
      // ending anyway
    }
  }
  ended_ = true;
  if (rec) spdlog::info("🎙️ Voice session closed");
}

}  // namespace vexo::voice
