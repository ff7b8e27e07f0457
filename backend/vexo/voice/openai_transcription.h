// One call of an OpenAI-compatible transcription endpoint (`<base>/audio/transcriptions`,
// multipart): the dictation route's and the live transcription's fallback. Loop thread.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http.h"

namespace vexo::voice {

inline constexpr std::size_t kMaxTranscriptionUpload = 25u << 20;  // the service's own limit

struct TranscriptionCall {
  std::string base_url;  // without a trailing slash
  net::Headers headers;  // authorisation
  std::string model;
  std::string language;  // empty: not sent
  std::vector<std::pair<std::string, std::string>> fields;  // further form fields, in order
  std::string filename;
  std::string content_type;
  std::string audio;
  std::chrono::milliseconds timeout{60'000};
};

// The service answered an error status: its status and body (never the request's headers).
class TranscriptionRefused : public std::runtime_error {
 public:
  TranscriptionRefused(int status, std::string body);
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// The answer's `text`. Throws TranscriptionRefused, net::ClientError (transport) or
// std::runtime_error (an answer that is not JSON with a text).
boost::asio::awaitable<std::string> post_transcription(TranscriptionCall call);

// OPENAI_BASE_URL (environment or env file), "https://api.openai.com/v1" by default, without
// trailing slashes: where a user's own OpenAI key is used.
std::string openai_direct_base();

}  // namespace vexo::voice
