// One microphone socket's long-lived speech session: opened muted when the socket opens, so
// that a command after the wake word is recognised without start-up delay. Unmuted it takes
// the audio; its first non-empty final phrase mutes it again and is handed to the
// on-recognised operation (one phrase per wake). Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vexo/voice/speech_recognizer.h"

namespace vexo::voice {

class VoiceSession : public std::enable_shared_from_this<VoiceSession> {
 public:
  using OnRecognised = std::function<boost::asio::awaitable<void>(std::string)>;

  // Starts continuous recognition in French, muted, in the background (the socket does not
  // wait for the service). Until it has started, and for good without a key or when the start
  // fails, the session has no recogniser: not ready, and every push is dropped.
  static std::shared_ptr<VoiceSession> open(OnRecognised on_recognised, SpeechCredentials credentials);
  ~VoiceSession();

  void unmute();
  void mute();
  bool muted() const { return muted_; }
  // Written to the session while unmuted; dropped while muted.
  void push_audio(std::string_view pcm);
  // Ends the session for good.
  boost::asio::awaitable<void> stop();
  // The recogniser exists (a cancellation ends it).
  bool is_ready() const { return recognizer_ != nullptr && !ended_; }
  // Run when the session is cancelled while unmuted (nothing is dispatched then).
  void set_on_cancelled(std::function<void()> cb) { on_cancelled_ = std::move(cb); }

 private:
  explicit VoiceSession(OnRecognised on_recognised) : on_recognised_(std::move(on_recognised)) {}
  static boost::asio::awaitable<void> start(std::shared_ptr<VoiceSession> self,
                                            SpeechCredentials credentials);
  void recognised(const std::string& text);
  void cancelled(const std::string& reason, const std::string& details);

  OnRecognised on_recognised_;
  std::function<void()> on_cancelled_;
  std::unique_ptr<SpeechRecognizer> recognizer_;
  bool muted_ = true;
  bool ended_ = false;
};

}  // namespace vexo::voice
