/*
 * Adapts the capture engine to the shell's CaptureService interface: a command becomes one engine
 * call, and its result or error is converted to the shell's own types. Health reports flow the
 * other way, from the engine through a shared sink that emits them as JSON events. The sink can
 * only emit once it has an application handle, so a start stores the handle before it calls the
 * engine.
 */
#include "engine_capture_service.h"

#include <atomic>
#include <boost/json/parse.hpp>

#include "supervisor/supervision.h"

namespace halvo::shell {

namespace {

namespace json = boost::json;

// Sends the engine's events to every window through the handle of the latest start. The
// program's handle lives as long as the process, so a late event of a stopped recording still
// has somewhere to go.
class AppEventSink final : public recap::EventSink {
 public:
  void target(fw::AppHandle* app) { app_.store(app); }
  void capture_health(const recap::CaptureHealth& h) override {
    send(recap::kCaptureHealthEvent, recap::to_json(h));
  }
  void stream_health(const recap::StreamHealth& h) override {
    send(recap::kStreamHealthEvent, recap::to_json(h));
  }

 private:
  void send(std::string_view event, const std::string& payload) {
    fw::AppHandle* app = app_.load();
    // Before the first start the handle is null and the event is dropped. The emit status is
    // discarded because the engine's callbacks return nothing.
    if (app) (void)app->emit(event, json::parse(payload));
  }
  std::atomic<fw::AppHandle*> app_{nullptr};
};

CaptureState from_engine(const recap::CaptureState& s) {
  return CaptureState{s.recording, s.paused, s.meeting_id, s.duration_ms, s.file_path};
}

fw::Result<CaptureState> answer(const recap::Result<recap::CaptureState>& r) {
  if (!r) return fw::make_error(r.error());
  return from_engine(r.value());
}

class EngineCaptureService final : public CaptureService {
 public:
  explicit EngineCaptureService(recap::EngineConfig config)
      : sink_(std::make_shared<AppEventSink>()), engine_(sink_, with_backend(std::move(config))) {}

  fw::Result<CaptureState> start(fw::AppHandle& app, const CaptureStart& a) override {
    sink_->target(&app);
    return answer(engine_.start(
        {a.meeting_id, a.language, a.mic_device_label, a.aec_enabled, a.headset_mode}));
  }
  fw::Result<CaptureState> stop() override { return answer(engine_.stop()); }
  fw::Result<CaptureState> pause() override { return answer(engine_.pause()); }
  fw::Result<CaptureState> resume() override { return answer(engine_.resume()); }
  fw::Status retry(const std::string& channel) override {
    auto r = engine_.retry(channel);
    if (!r) return fw::make_error(r.error());
    return fw::ok_status();
  }
  CaptureState status() override { return from_engine(engine_.status()); }

 private:
  static recap::EngineConfig with_backend(recap::EngineConfig c) {
    // Only an unset source is filled in, so a caller can supply its own port or token. The lambda
    // defers the lookup until the engine asks.
    if (!c.backend_port) c.backend_port = [] { return backend_port(); };
    if (!c.backend_token) c.backend_token = [] { return ensure_backend_token(); };
    return c;
  }

  // Must stay declared before engine_: members are initialised in declaration order, and the
  // engine is built from this pointer.
  std::shared_ptr<AppEventSink> sink_;
  recap::CaptureEngine engine_;
};

}  // namespace

std::unique_ptr<CaptureService> make_engine_capture_service(recap::EngineConfig config) {
  return std::make_unique<EngineCaptureService>(std::move(config));
}

}  // namespace halvo::shell
