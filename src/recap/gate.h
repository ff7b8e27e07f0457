// Level gate of the system-audio stream: holds back quiet chunks, announces the end of speech
// when it closes, and lowers its threshold for a while when the source stays very quiet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "clock.h"

namespace halvo::recap {

struct GateTimings {
  Clock::duration hangover = Millis(1500);
  Clock::duration window = std::chrono::seconds(10);
  Clock::duration low_mode = std::chrono::seconds(30);
};

class RmsGate {
 public:
  enum class Transition { kNone, kEntered, kLeft };

  static constexpr float kBaseThreshold = 0.001f;
  static constexpr float kLowModeFactor = 0.1f;
  static constexpr float kQuietRatio = 0.9f;

  explicit RmsGate(NowFn now = real_clock(), GateTimings t = {});

  // Whether the chunk may be sent.
  bool pass(std::span<const std::int16_t> chunk);

  // Reads and clears the low-mode transition of the latest calls.
  Transition take_transition();
  // Reads and clears the end-of-speech flag.
  bool take_end_of_speech();

  bool is_open() const { return open_; }
  float threshold() const { return threshold_; }

 private:
  NowFn now_;
  GateTimings t_;
  Clock::time_point window_start_;
  std::uint32_t quiet_chunks_ = 0;
  std::uint32_t chunks_ = 0;
  std::optional<Clock::time_point> last_loud_;
  std::optional<Clock::time_point> low_mode_end_;
  float threshold_ = kBaseThreshold;
  bool open_ = false;
  bool end_of_speech_ = false;
  Transition transition_ = Transition::kNone;
};

// Root mean square of the chunk, full scale 1.0.
float chunk_rms(std::span<const std::int16_t> chunk);

}  // namespace halvo::recap
