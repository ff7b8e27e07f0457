// Our layer over the speech service's continuous recognition: a 16 kHz mono push stream,
// recognition started and stopped, and the events interim result, final result, speech start,
// speech end and cancellation, all delivered on the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vexo::voice {

struct RecognizerEvents {
  std::function<void(const std::string&)> recognizing;  // an interim text
  std::function<void(const std::string&)> recognized;   // a final phrase
  std::function<void()> speech_start;
  std::function<void()> speech_end;
  // The session ended for good: reason ("error" or "end_of_stream") and details.
  std::function<void(const std::string& reason, const std::string& details)> cancelled;
};

struct SpeechCredentials {
  std::string key;  // a subscription key, or a JWT (sent as a bearer token)
  std::string region;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // Opens the session; throws when it cannot (a refused key included).
  virtual boost::asio::awaitable<void> start(RecognizerEvents events) = 0;
  // Queues PCM for the service (never blocks).
  virtual void push(std::string_view pcm) = 0;
  // Ends the session; no event follows.
  virtual boost::asio::awaitable<void> stop() = 0;
};

using RecognizerFactory =
    std::function<std::unique_ptr<SpeechRecognizer>(const SpeechCredentials&, const std::string& language)>;

// The speech service's WebSocket recogniser (AZURE_SPEECH_ENDPOINT, else the region's address).
std::unique_ptr<SpeechRecognizer> make_service_recognizer(const SpeechCredentials& credentials,
                                                          const std::string& language);

}  // namespace vexo::voice
