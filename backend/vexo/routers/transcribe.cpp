/*
 * Turns an uploaded voice clip into text. The handler checks the multipart upload, stores the
 * clip, settles the language and then hands copies to transcribe_clip. That tries the gateway
 * first, and if there is none or it answers 404, the OpenAI key from the settings, or without one
 * the proxy. Storing comes before transcribing, so a failed transcription still leaves the clip on
 * disk. Service failures reach the client as 502 with a shared message prefix.
 */
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include <exception>
#include <optional>

#include "net/client.h"
#include "net/multipart.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/llm/proxy.h"
#include "vexo/routers/routers.h"
#include "vexo/voice/audio_files.h"
#include "vexo/voice/openai_transcription.h"

namespace vexo::routers {

namespace {

namespace json = boost::json;

constexpr std::string_view kFailed = "Transcription failed: ";

// The gateway's answer; nothing when it has no transcription route (404).
net::awaitable<std::optional<std::string>> via_gateway(voice::TranscriptionCall call) {
  try {
    co_return co_await voice::post_transcription(std::move(call));
  } catch (const voice::TranscriptionRefused& e) {
    // A 404 alone returns nullopt and lets the caller try the next service. Any other refusal, say
    // a 500, ends the request with a 502 carrying the gateway's body, and no other service is
    // tried.
    if (e.status() == 404) {
      spdlog::warn("Orbek gateway has no transcription route (404); trying the next service");
      co_return std::nullopt;
    }
    spdlog::error("Orbek transcription error {}: {}", e.status(), e.body());
    throw net::HttpError(502, std::string(kFailed) + e.body());
  }
}

net::awaitable<std::string> transcribe_clip(std::string filename, std::string content_type,
                                            std::string audio, std::string language) {
  const auto& s = config::settings();
  voice::TranscriptionCall call;
  call.model = "whisper-1";
  call.language = language;
  call.filename = filename;
  call.audio = audio;
  if (llm::is_orbek_proxy_available()) {
    if (auto base = llm::get_orbek_base_url()) {
      // A copy, because it is moved into via_gateway and `call` is still needed if the gateway
      // answers 404. The content type and the app field are set on this copy alone.
      auto gateway = call;
      gateway.base_url = *base;
      gateway.headers = co_await llm::get_orbek_auth_headers();
      gateway.content_type = content_type.empty() ? "audio/webm" : content_type;
      gateway.fields = {{"app", "vexo"}};
      auto text = co_await via_gateway(std::move(gateway));
      // Tests whether there is an answer, not whether it has text: an empty transcription from the
      // gateway is returned as it is.
      if (text) co_return *text;
    }
  }
  if (!s.OPENAI_API_KEY.empty()) {
    call.base_url = voice::openai_direct_base();
    call.headers.set("Authorization", "Bearer " + s.OPENAI_API_KEY);
  } else {
    // Thrown as a plain exception, which the handler turns into a 502 with the shared prefix.
    if (!llm::is_proxy_active())
      throw std::runtime_error("no transcription service configured (OPENAI_API_KEY or a Halvo account)");
    const auto client = llm::get_raw_openai_client();
    call.base_url = client.base_url;
    call.headers = co_await llm::get_fresh_proxy_headers();
    // Must follow the assignment of the fresh headers, which replaces the whole header set and
    // would drop an Authorization set earlier.
    call.headers.set("Authorization", "Bearer " + client.api_key);
  }
  co_return co_await voice::post_transcription(std::move(call));
}

// The form's value wins after trimming and lowercasing, so ` FR ` gives `fr`. A missing or blank
// field falls back to the settings, and `fr` is the last resort if those throw.
std::string clip_language(const net::MultipartPart* field) {
  if (field) {
    auto given = halvo::text::ascii_lower(halvo::text::trim(field->data));
    if (!given.empty()) return given;
  }
  try {
    return config::settings().resolve_language();
  } catch (const std::exception&) {
    return "fr";
  }
}

// POST /api/transcribe (multipart: file, language): the clip is kept in AUDIO_DIR whatever
// happens, then transcribed by the gateway, the user's OpenAI key or the edge proxy.
net::awaitable<net::Response> transcribe(net::Request& req) {
  const auto type = req.headers.get("Content-Type").value_or("");
  const auto parts = net::parse_multipart(type, req.body);
  const auto* file = net::find_part(parts, "file");
  // A `file` part without a filename counts as missing, while one with an empty filename is
  // accepted and named audio.webm below.
  if (!file || !file->filename)
    throw net::HttpError(422, json::array{json::object{{"type", "missing"},
                                                       {"loc", json::array{"body", "file"}},
                                                       {"msg", "Field required"}}});
  // Checked before the clip is stored, so an oversized upload is not written to disk.
  if (file->data.size() > voice::kMaxTranscriptionUpload)
    throw net::HttpError(413, "File too large (max 25 MB)");
  const std::string filename = file->filename->empty() ? "audio.webm" : *file->filename;
  const std::string& declared = file->content_type;
  // The declared type outranks the name: `audio/ogg` with the name `a.webm` is stored as ogg. The
  // name decides only when no type is declared, and whatever does not mention webm is stored as
  // ogg.
  const bool webm = declared.empty() ? filename.find("webm") != std::string::npos
                                     : declared.find("webm") != std::string::npos;
  const auto stored = voice::store_audio_file("dictation", webm ? "webm" : "ogg", false, file->data);
  const std::string language = clip_language(net::find_part(parts, "language"));
  std::string text;
  std::optional<std::string> failure;
  std::string name_sent = filename, type_sent = declared, audio(file->data), lang = language;
  try {
    text = co_await transcribe_clip(std::move(name_sent), std::move(type_sent), std::move(audio),
                                    std::move(lang));
  } catch (const net::HttpError&) {
    // Keeps its own status and message; the one from via_gateway already carries the prefix, which
    // the path below would add again.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    spdlog::error("Transcription failed ({}): {}", stored.filename().string(), *failure);
    throw net::HttpError(502, std::string(kFailed) + *failure);
  }
  spdlog::info("Transcribed {} characters ({})", text.size(), stored.filename().string());
  co_return net::Response::json(json::object{
      {"text", text}, {"audio_url", "/media/audio/" + stored.filename().string()}});
}

}  // namespace

net::Router transcribe_router() {
  net::Router r("/api");
  r.post("/transcribe", transcribe);
  return r;
}

}  // namespace vexo::routers
