// The adapter point between the capture commands and the meeting capture engine. Until an
// engine is wired in with set_capture_service, the commands answer that capture is not
// available and capture_status reports the idle state.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/app_handle.h"
#include "framework/result.h"

namespace halvo::shell {

inline constexpr std::string_view kCaptureUnavailable = "meeting capture is not available";

struct CaptureStart {
  std::string meeting_id;
  std::optional<std::string> language;
  std::optional<std::string> mic_device_label;
  std::optional<bool> aec_enabled;   // absent means on
  std::optional<bool> headset_mode;  // absent means off
};

struct CaptureState {
  bool recording = false;
  bool paused = false;
  std::optional<std::string> meeting_id;
  uint64_t duration_ms = 0;
  std::optional<std::string> file_path;
};

// {"recording","paused","meeting_id","duration_ms","file_path"}, in this order.
boost::json::value to_json(const CaptureState& state);

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // `app` is the handle through which the engine emits its health events.
  virtual fw::Result<CaptureState> start(fw::AppHandle& app, const CaptureStart& args) = 0;
  virtual fw::Result<CaptureState> stop() = 0;
  virtual fw::Result<CaptureState> pause() = 0;
  virtual fw::Result<CaptureState> resume() = 0;
  virtual fw::Status retry(const std::string& channel) = 0;
  virtual CaptureState status() = 0;
};

class UnavailableCaptureService final : public CaptureService {
 public:
  fw::Result<CaptureState> start(fw::AppHandle&, const CaptureStart&) override;
  fw::Result<CaptureState> stop() override;
  fw::Result<CaptureState> pause() override;
  fw::Result<CaptureState> resume() override;
  fw::Status retry(const std::string& channel) override;
  CaptureState status() override { return {}; }
};

// The process-wide service; any thread may take it and call it (the engine locks its own state).
// The service handed out stays alive while the caller holds it, even across a replacement.
std::shared_ptr<CaptureService> capture_service();
void set_capture_service(std::unique_ptr<CaptureService> service);

}  // namespace halvo::shell
