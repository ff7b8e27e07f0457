// Echo cancellation, noise suppression and high-pass filtering of the meeting microphone, 10 ms
// (480 samples at 48 kHz) at a time, on webrtc-audio-processing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "result.h"

namespace halvo::recap {

inline constexpr std::size_t kAecFrame = 480;

// The audio processor behind the canceller; frames are 480 floats in [-1, 1], mono, 48 kHz.
class AudioProcessor {
 public:
  virtual ~AudioProcessor() = default;
  // The far-end (system audio) frame.
  virtual int process_render(float* frame) = 0;
  // The near-end (microphone) frame, processed in place.
  virtual int process_capture(float* frame) = 0;
};

using ProcessorFactory = std::function<Result<std::unique_ptr<AudioProcessor>>(bool aec_enabled)>;

// The webrtc-audio-processing 0.3 processor, configured for meeting capture.
Result<std::unique_ptr<AudioProcessor>> make_webrtc_processor(bool aec_enabled);

class EchoCanceller {
 public:
  // Fails with "APM init: <cause>" when the processor cannot be made.
  static Result<std::unique_ptr<EchoCanceller>> create(
      bool aec_enabled, const ProcessorFactory& factory = make_webrtc_processor);

  // `render` is the system audio; `capture` (the microphone) is replaced by the processed frame.
  void process_frame(std::span<const std::int16_t, kAecFrame> render,
                     std::span<std::int16_t, kAecFrame> capture);

  bool aec_enabled() const { return aec_enabled_; }

 private:
  EchoCanceller(std::unique_ptr<AudioProcessor> p, bool aec)
      : proc_(std::move(p)), aec_enabled_(aec) {}
  std::array<float, kAecFrame> render_buf_{};
  std::array<float, kAecFrame> capture_buf_{};
  std::unique_ptr<AudioProcessor> proc_;
  bool aec_enabled_;
};

}  // namespace halvo::recap
