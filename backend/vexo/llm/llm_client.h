// The language-model client: an OpenAI-compatible streaming chat client on the Orbek gateway,
// one cached instance per organisation, one-shot completions, the model-name table and the
// chat-model catalogue.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vexo/llm/tool_loop.h"

namespace vexo::llm {

inline constexpr const char* kOrbekUnavailable =
    "Orbek LLM proxy unavailable. Ensure you are authenticated with Halvo and an org_id is "
    "resolved.";
inline constexpr const char* kOrbekPlaceholderKey = "orbek-proxy";
inline constexpr const char* kDefaultOpenAIBase = "https://api.openai.com/v1";

// The gateway cannot be used (signed out, no organisation id, no usable base address).
class LlmUnavailable : public std::runtime_error {
 public:
  LlmUnavailable() : std::runtime_error(kOrbekUnavailable) {}
};

// A model request that the gateway refused or that did not finish in time.
class LlmRequestError : public std::runtime_error {
 public:
  LlmRequestError(std::string message, int status = 0)
      : std::runtime_error(std::move(message)), status(status) {}
  int status;  // the HTTP status of a refusal; 0 otherwise
};

// Time-outs of model requests; tests shorten them.
struct LlmTimeouts {
  // Up to the answer's header (connect included).
  std::chrono::milliseconds connect{60'000};
  // Between two pieces of a streamed answer.
  std::chrono::milliseconds idle{120'000};
  // The whole of a one-shot completion.
  std::chrono::milliseconds complete{120'000};
};
// Thread: set by tests before the loop runs; read on the loop thread.
LlmTimeouts& llm_timeouts();

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  // Streams the answer with the tool loop; see tool_loop.h. Failures of the model request
  // (refusal, broken stream, time-out) end the stream with that exception.
  virtual net::awaitable<void> stream_with_tools(StreamRequest req, TextSink sink) = 0;
  // The whole text of one answer without tools, trimmed at both ends.
  virtual net::awaitable<std::string> complete(std::string model, boost::json::array messages,
                                               double temperature = 0.3, int max_tokens = 1024) = 0;
};

// Holds nothing per stream, so one instance serves any number of concurrent streams.
class OpenAIClient final : public LLMClient {
 public:
  // Extra headers asked anew for every request; they replace headers of the same name (the
  // gateway's bearer replaces the placeholder key's).
  using HeaderSource = std::function<net::awaitable<std::map<std::string, std::string>>()>;

  // An empty base address means the public OpenAI address.
  explicit OpenAIClient(std::string api_key, std::string base_url = {}, HeaderSource headers = {});

  net::awaitable<void> stream_with_tools(StreamRequest req, TextSink sink) override;
  net::awaitable<std::string> complete(std::string model, boost::json::array messages,
                                       double temperature = 0.3, int max_tokens = 1024) override;

  const std::string& base_url() const { return base_url_; }

  // One streamed turn (the request body built from `body`), for the tool loop and `complete`.
  net::awaitable<std::optional<TurnResult>> stream_turn(boost::json::object body,
                                                        const TurnEvents& events);

 private:
  std::string api_key_;
  std::string base_url_;
  HeaderSource headers_;
};

// The cached client of the current organisation (built on first use and after an organisation
// change). Throws LlmUnavailable. `model` only appears in the log line.
std::shared_ptr<OpenAIClient> get_llm_client(std::string_view model = {});
// get_llm_client(model)->complete(...).
net::awaitable<std::string> complete(std::string model, boost::json::array messages,
                                     double temperature = 0.3, int max_tokens = 1024);
// Forgets the cached client and its organisation.
void reset_clients();

// The gateway's name of an assistant model identifier (unknown ones unchanged).
std::string to_tarnix(std::string_view model);
// [{id, name, provider}] in the settings screen's order.
boost::json::array get_chat_models();
// ["anthropic", "openai"]
boost::json::array all_providers();

// A copy in which every text value (at any depth; keys are left alone) is valid UTF-8: each
// byte sequence that UTF-8 cannot carry (an encoded surrogate counts as one) becomes "?".
boost::json::value sanitize_utf8(const boost::json::value& v);
std::string sanitize_utf8(std::string_view s, std::string_view replacement = "?");

}  // namespace vexo::llm
