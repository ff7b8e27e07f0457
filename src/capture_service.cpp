#include "capture_service.h"

#include <boost/json/object.hpp>

#include "shell_state.h"

namespace halvo::shell {

namespace json = boost::json;

json::value to_json(const CaptureState& s) {
  json::object o;
  o["recording"] = s.recording;
  o["paused"] = s.paused;
  // An absent id or path is written as null, so the object has its five keys in every state.
  o["meeting_id"] = s.meeting_id ? json::value(*s.meeting_id) : json::value(nullptr);
  o["duration_ms"] = s.duration_ms;
  o["file_path"] = s.file_path ? json::value(*s.file_path) : json::value(nullptr);
  return o;
}

fw::Result<CaptureState> UnavailableCaptureService::start(fw::AppHandle&, const CaptureStart&) {
  return fw::make_error(std::string(kCaptureUnavailable));
}
fw::Result<CaptureState> UnavailableCaptureService::stop() {
  return fw::make_error(std::string(kCaptureUnavailable));
}
fw::Result<CaptureState> UnavailableCaptureService::pause() {
  return fw::make_error(std::string(kCaptureUnavailable));
}
fw::Result<CaptureState> UnavailableCaptureService::resume() {
  return fw::make_error(std::string(kCaptureUnavailable));
}
fw::Status UnavailableCaptureService::retry(const std::string&) {
  return fw::make_error(std::string(kCaptureUnavailable));
}

namespace {
// Filled from the start, so that a command arriving before an engine is set gets an error as its
// answer.
Replaceable<CaptureService> g_capture(std::make_shared<UnavailableCaptureService>());
}  // namespace

std::shared_ptr<CaptureService> capture_service() { return g_capture.get(); }

void set_capture_service(std::unique_ptr<CaptureService> service) {
  g_capture.replace(std::move(service));
}

}  // namespace halvo::shell
