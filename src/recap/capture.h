// The front door of the capture engine: one process-wide recording, the six capture commands,
// the start and stop sequences and the recording clock (paused time excluded).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channel.h"
#include "clock.h"
#include "events.h"
#include "mixer.h"
#include "recordings_dir.h"
#include "result.h"
#include "streamer.h"

namespace halvo::recap {

// Arguments of `start_meeting_capture` (meetingId, language, micDeviceLabel, aecEnabled,
// headsetMode).
struct StartRequest {
  std::string meeting_id;
  std::optional<std::string> language;
  std::optional<std::string> mic_device_label;
  std::optional<bool> aec_enabled;
  std::optional<bool> headset_mode;
};

// Echo cancellation is on unless headset mode is on or it was switched off.
bool aec_switch(std::optional<bool> aec_enabled, std::optional<bool> headset_mode);

// One to 128 ASCII letters, digits, '-' and '_' (the rule the backend applies too).
bool valid_meeting_id(std::string_view id);

// halvo::recordings_dir, or the error "HOME: environment variable not found".
Result<std::filesystem::path> recordings_dir(const EnvLookup& env = process_env);

// A running capture source as the engine holds it.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual void stop() = 0;
  // The flag that asks the source to rebuild (mic) or restart (system).
  virtual std::shared_ptr<std::atomic<bool>> retry_flag() = 0;
};

using SourceStarter = std::function<Result<std::unique_ptr<CaptureSource>>(
    std::uint32_t rate, Sender<Frame> tx, std::shared_ptr<EventSink> sink,
    const StartRequest& request)>;

// What the engine needs from the rest of the program, all replaceable by tests.
struct EngineConfig {
  std::function<std::uint16_t()> backend_port;
  std::function<std::string()> backend_token;
  EnvLookup env = process_env;
  SourceStarter start_mic;     // default: ALSA microphone
  SourceStarter start_system;  // default: `parec` on the default monitor
  MixerTimings mixer;
  StreamTimings streams;
  // The mixer thread body; tests may wrap it.
  std::function<Status(MixerIo, MixerTimings)> mixer_body;
  // The recording clock; tests may step it.
  NowFn now = real_clock();
};

SourceStarter default_mic_starter();
SourceStarter default_system_starter();

// Any thread may call the commands: they take the engine's mutex. Its threads (sources, mixer,
// streams) report through the event sink, from their own threads.
class CaptureEngine {
 public:
  CaptureEngine(std::shared_ptr<EventSink> sink, EngineConfig config);
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  Result<CaptureState> start(const StartRequest& request);  // start_meeting_capture
  Result<CaptureState> stop();                              // stop_meeting_capture
  Result<CaptureState> pause();                             // pause_meeting_capture
  Result<CaptureState> resume();                            // resume_meeting_capture
  Status retry(std::string_view channel);                   // retry_recap_capture
  CaptureState status();                                    // capture_status

 private:
  struct Active;
  CaptureState state_of(const Active& a) const;

  std::shared_ptr<EventSink> sink_;
  EngineConfig cfg_;
  std::mutex mu_;
  std::unique_ptr<Active> active_;
};

}  // namespace halvo::recap
