// The microphone source: captures the chosen input device as 48 kHz mono frames and keeps it
// alive for the whole recording (stall detection, rebuilds with back-off, a failure verdict).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio_host.h"
#include "channel.h"
#include "clock.h"
#include "events.h"
#include "result.h"

namespace halvo::recap {

struct MicTimings {
  Millis check_interval{500};
  std::uint64_t stall_limit_ms = 2000;
  Clock::duration failure_window = std::chrono::seconds(60);
  std::uint32_t failure_limit = 4;
  std::uint64_t backoff_base_ms = 500;
  std::uint64_t backoff_cap_ms = 8000;
  Millis sleep_slice{500};
  // The supervisor's wait between two checks (empty: the thread sleeps `check_interval`); a test
  // that must know a check has run after some change counts the waits with it.
  std::function<void(Millis)> check_wait;
};

// Nearest-neighbour resampling of one buffer.
std::vector<float> resample_nearest(std::span<const float> in, std::uint32_t from_rate,
                                    std::uint32_t to_rate);
// Interleaved device samples to mono floats (the full channel count divides every frame).
std::vector<float> to_mono(std::span<const std::int16_t> in, std::uint16_t channels);
std::vector<float> to_mono(std::span<const float> in, std::uint16_t channels);
// Floats to 16-bit samples: clamp to [-1, 1], scale by 32767, truncate.
Frame quantize(std::span<const float> in);
// One device buffer, already mono, as the frame the microphone delivers: resampled to
// `to_rate` (no copy when the rates agree) and quantised.
Frame to_frame(std::span<const float> mono, std::uint32_t from_rate, std::uint32_t to_rate);

// Sleeps `d` in slices; false as soon as `running` is found false. A zero duration returns true.
bool sleep_interruptible(Clock::duration d, const std::atomic<bool>& running,
                         Clock::duration slice = Millis(500));

// Picks the device by trimmed label (exact, case-sensitive name), else the host's default.
Result<std::unique_ptr<InputDevice>> select_input_device(AudioHost& host,
                                                         const std::optional<std::string>& label);

class MicCapture {
 public:
  static Result<std::unique_ptr<MicCapture>> start(std::uint32_t target_rate, Sender<Frame> tx,
                                                   std::shared_ptr<EventSink> sink,
                                                   std::optional<std::string> label,
                                                   std::shared_ptr<AudioHost> host = alsa_host(),
                                                   MicTimings timings = {});
  ~MicCapture();
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // Ends the supervisor and waits for it; a second call does nothing.
  void stop();
  std::shared_ptr<std::atomic<bool>> retry_flag() const { return retry_; }

 private:
  MicCapture() = default;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<bool>> retry_;
  std::thread supervisor_;
};

}  // namespace halvo::recap
