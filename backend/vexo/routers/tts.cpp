/*
 * Serves one route that turns text into speech: the body is validated, the emotion is mapped to
 * voice options, and the generated audio or the reason for its absence goes back as JSON.
 */
#include <boost/json/object.hpp>

#include "net/validate.h"
#include "vexo/routers/routers.h"
#include "vexo/voice/tts.h"

namespace vexo::routers {

namespace {

namespace json = boost::json;

// POST /api/tts/speak {text, emotion}: the speech as base64 MP3, or why there is none. Always 200.
net::awaitable<net::Response> speak(net::Request& req) {
  // The default means `emotion` is present in the validated body even when the client leaves it
  // out, so the at() below finds it.
  const json::object body =
      net::validate_body(req, {{"text", net::FieldType::String, true},
                               {"emotion", net::FieldType::String, false, "neutral"}});
  auto& tts = voice::get_elevenlabs_tts();
  // Answered before generation is tried, so clients can tell a missing setup from a failed
  // generation.
  if (!tts.is_configured())
    co_return net::Response::json(json::object{{"success", false}, {"error", "not_configured"}});
  auto options = voice::options_for_emotion(body.at("emotion").as_string());
  std::string text(body.at("text").as_string());
  const auto result = co_await tts.generate_speech(std::move(text), std::move(options));
  if (!result.success) {
    // The client gets a non-empty reason on failure, even if the voice service gave none.
    co_return net::Response::json(json::object{
        {"success", false}, {"error", result.error.empty() ? "unknown" : result.error}});
  }
  co_return net::Response::json(json::object{{"success", true},
                                             {"audio_base64", result.audio_base64},
                                             {"duration_ms", result.duration_ms}});
}

}  // namespace

net::Router tts_router() {
  net::Router r("/api/tts");
  r.post("/speak", speak);
  return r;
}

}  // namespace vexo::routers
