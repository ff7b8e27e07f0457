// GET /senses/status: the camera, microphone and live-transcription state in one object.
#include <boost/json/object.hpp>

#include "net/runtime.h"
#include "vexo/config/settings.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/camera_manager.h"
#include "vexo/senses/switches.h"
#include "vexo/senses/transcription.h"

namespace vexo::routers {

namespace {

namespace json = boost::json;

// Builds the reply of the one route here from the status objects of the camera and audio managers,
// the running settings and the transcription functions. The handler calls it on each request and
// nothing is cached, so the reply shows the state at that moment.
json::object senses_status() {
  const auto& s = config::settings();
  const json::object cam = senses::get_camera_manager().get_status();
  const json::object mic = senses::get_audio_manager().get_status();
  // Members are picked by name with at(), which throws when one is absent, so the managers' status
  // objects must keep these names.
  json::object camera{{"available", cam.at("available")},
                      {"active", cam.at("active")},
                      {"receiving", cam.at("receiving")},
                      {"mode", s.CAMERA_MODE},
                      {"frame_count", cam.at("frame_count")},
                      {"max_frames", cam.at("max_frames")}};
  // Two sources meet here: the counters come from the manager, the mode from the settings. The
  // manager's total_segments goes out as segments_count.
  json::object audio{{"active", mic.at("active")},
                     {"receiving", mic.at("receiving")},
                     {"mode", s.AUDIO_MODE},
                     {"segments_count", mic.at("total_segments")},
                     {"total_transcription_chars", mic.at("total_transcription_chars")},
                     {"chunks_received", mic.at("chunks_received")}};
  // The keys are reported only as present or not; their text does not enter the reply.
  json::object transcription{{"active", senses::transcription_active()},
                             {"mode", senses::transcription_mode()},
                             {"has_azure_key", !s.AZURE_SPEECH_KEY.empty()},
                             {"has_openai_key", !s.OPENAI_API_KEY.empty()}};
  return {{"camera", std::move(camera)},
          {"audio", std::move(audio)},
          {"transcription", std::move(transcription)},
          {"timestamp", senses::iso_utc(net::system_now())}};
}

}  // namespace

// The prefix is empty, so the route is spelled with its full path.
net::Router senses_router() {
  net::Router r("");
  r.get("/senses/status", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(senses_status());
  });
  return r;
}

}  // namespace vexo::routers
