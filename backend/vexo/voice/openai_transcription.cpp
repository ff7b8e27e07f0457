/*
 * Sends one audio clip as a multipart POST and returns the recognised text. post_transcription
 * encodes the form, awaits the shared HTTP client and sorts the answer into a text, a
 * TranscriptionRefused or a plain runtime_error. openai_direct_base supplies a base URL in the
 * form the call expects.
 */
#include "vexo/voice/openai_transcription.h"

#include <boost/json/value.hpp>

#include "net/client.h"
#include "net/form_data.h"
#include "vexo/automation/env_settings.h"
#include "vexo/llm/proxy.h"
#include "vexo/utils/utf8.h"

namespace vexo::voice {

// The base class is initialised first, so the 200-byte excerpt for what() is cut before body is
// moved into body_, which keeps the whole answer.
TranscriptionRefused::TranscriptionRefused(int status, std::string body)
    : std::runtime_error("transcription service error (" + std::to_string(status) +
                         "): " + std::string(utils::utf8_prefix(body, 200))),
      status_(status),
      body_(std::move(body)) {}

std::string openai_direct_base() {
  auto base = automation::env_setting("OPENAI_BASE_URL", llm::kOpenAiPublicBaseUrl);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The call is taken by value: the coroutine owns it across the await, so the audio and headers can
// be moved out instead of copied.
boost::asio::awaitable<std::string> post_transcription(TranscriptionCall call) {
  std::vector<net::FormPart> parts;
  parts.push_back(net::FormPart{"file", call.filename, call.content_type, std::move(call.audio)});
  parts.push_back(net::FormPart{"model", std::nullopt, "", call.model});
  if (!call.language.empty())
    parts.push_back(net::FormPart{"language", std::nullopt, "", call.language});
  for (auto& [k, v] : call.fields) parts.push_back(net::FormPart{k, std::nullopt, "", v});
  auto form = net::encode_form(parts);
  net::ClientRequest req;
  req.method = "POST";
  req.url = call.base_url + "/audio/transcriptions";
  req.headers = std::move(call.headers);
  // Set after the caller's headers are moved in, because the value must match the boundary used in
  // the encoded body.
  req.headers.set("Content-Type", form.content_type);
  req.body = std::move(form.body);
  req.timeout = call.timeout;
  const auto res = co_await net::http_client().fetch(std::move(req));
  if (res.status >= 400) throw TranscriptionRefused(res.status, res.body);
  const auto body = res.json();
  const auto* text = body.is_object() ? body.as_object().if_contains("text") : nullptr;
  // An empty string still counts as a text and is returned; a missing or non-string member throws.
  if (!text || !text->is_string()) throw std::runtime_error("transcription answer without a text");
  co_return std::string(text->as_string());
}

}  // namespace vexo::voice
