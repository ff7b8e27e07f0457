/*
 * Decides chunk by chunk whether audio is loud enough to pass. A call first ends an expired low
 * mode, then settles a finished window, and only then measures the chunk, so a new threshold
 * already applies to the chunk that triggered it. Transitions and the end of speech wait as flags
 * until the take_ methods collect them.
 */
#include "gate.h"

#include <cmath>

namespace halvo::recap {

RmsGate::RmsGate(NowFn now, GateTimings t) : now_(std::move(now)), t_(t), window_start_(now_()) {}

float chunk_rms(std::span<const std::int16_t> chunk) {
  if (chunk.empty()) return 0.0f;
  double sum = 0.0;
  for (auto s : chunk) {
    double v = s / 32767.0;
    sum += v * v;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(chunk.size())));
}

bool RmsGate::pass(std::span<const std::int16_t> chunk) {
  if (chunk.empty()) return false;
  const auto now = now_();
  if (low_mode_end_ && now >= *low_mode_end_) {
    low_mode_end_.reset();
    threshold_ = kBaseThreshold;
    transition_ = Transition::kLeft;
  }
  if (now - window_start_ >= t_.window) {
    // With 1000 chunks in the window, 900 quiet ones reach the ratio. An empty window is skipped,
    // which also avoids dividing by zero.
    if (!low_mode_end_ && chunks_ != 0 &&
        static_cast<float>(quiet_chunks_) / static_cast<float>(chunks_) >= kQuietRatio) {
      threshold_ = kBaseThreshold * kLowModeFactor;
      low_mode_end_ = now + t_.low_mode;
      transition_ = Transition::kEntered;
    }
    window_start_ = now;
    quiet_chunks_ = 0;
    chunks_ = 0;
  }
  const float rms = chunk_rms(chunk);
  chunks_ = sat_inc(chunks_);
  bool result;
  if (rms >= threshold_) {
    last_loud_ = now;
    result = true;
  } else {
    quiet_chunks_ = sat_inc(quiet_chunks_);
    // With a 1500 ms hangover, a quiet chunk 1490 ms after the last loud one passes and one at
    // 1500 ms does not.
    result = last_loud_ && now - *last_loud_ < t_.hangover;
    if (open_ && !result) end_of_speech_ = true;
  }
  open_ = result;
  return result;
}

RmsGate::Transition RmsGate::take_transition() {
  auto t = transition_;
  transition_ = Transition::kNone;
  return t;
}

bool RmsGate::take_end_of_speech() {
  bool e = end_of_speech_;
  end_of_speech_ = false;
  return e;
}

}  // namespace halvo::recap
