/*
 * Cleans microphone audio in 480-sample frames: 16-bit samples become floats, pass through an
 * audio processor and are written back over the input. EchoCanceller does the conversion and the
 * ordering, while the processor behind it comes from a factory, by default the WebRTC one
 * configured here. Set-up errors stop creation with a message; errors on single frames are
 * dropped. Each canceller keeps its own scratch buffers, so one instance must not process two
 * frames at once.
 */
#include "aec.h"

#include <cmath>
#include <string>

#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace halvo::recap {
namespace {

// webrtc-audio-processing 0.3 refuses a capture frame without a stream delay while echo
// cancellation is on. The mixer pairs frames as they arrive, so the true delay is unknown: we
// report none and let the delay-agnostic estimator find the echo path.
constexpr int kStreamDelayMs = 0;

class WebrtcProcessor final : public AudioProcessor {
 public:
  WebrtcProcessor(webrtc::AudioProcessing* apm, bool aec) : apm_(apm), aec_(aec) {}
  // This class owns the raw pointer, so it must not be deleted anywhere else once it is wrapped.
  ~WebrtcProcessor() override { delete apm_; }

  int process_render(float* frame) override {
    // The library takes an array of channel pointers; there is one channel, and passing the same
    // array as input and output processes the frame in place.
    float* ch[1] = {frame};
    return apm_->ProcessReverseStream(ch, stream_, stream_, ch);
  }

  int process_capture(float* frame) override {
    if (aec_) apm_->set_stream_delay_ms(kStreamDelayMs);
    float* ch[1] = {frame};
    return apm_->ProcessStream(ch, stream_, stream_, ch);
  }

 private:
  webrtc::AudioProcessing* apm_;
  bool aec_;
  webrtc::StreamConfig stream_{48000, 1};
};

std::string apm_error(int code) { return "error " + std::to_string(code); }

}  // namespace

Result<std::unique_ptr<AudioProcessor>> make_webrtc_processor(bool aec_enabled) {
  using R = Result<std::unique_ptr<AudioProcessor>>;
  webrtc::Config config;
  // The full (not mobile) canceller, finding the echo delay itself.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  // Off: the experimental gain control (on by default in 0.3) and the transient suppressor.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
  // Ownership passes to the wrapper just below, before any step that can fail, so each later
  // return frees the processor.
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
  if (!apm) return R::fail("processor could not be created");
  auto owned = std::make_unique<WebrtcProcessor>(apm, aec_enabled);

  webrtc::ProcessingConfig pc;
  // Input, output and both reverse streams share one format, 48 kHz mono, which matches the
  // 480-sample frames.
  for (auto& s : pc.streams) s = webrtc::StreamConfig(48000, 1);
  if (int rc = apm->Initialize(pc); rc != webrtc::AudioProcessing::kNoError) {
    return R::fail("initialize: " + apm_error(rc));
  }
  struct Step {
    const char* what;
    int rc;
  };
  // All the calls run, in list order, while the array is being built; the loop after it then
  // reports the first one that failed.
  const Step steps[] = {
      {"high-pass filter", apm->high_pass_filter()->Enable(true)},
      {"echo canceller", apm->echo_cancellation()->Enable(aec_enabled)},
      {"mobile echo control", apm->echo_control_mobile()->Enable(false)},
      {"noise suppression", apm->noise_suppression()->Enable(true)},
      {"noise suppression level",
       apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh)},
      {"gain control", apm->gain_control()->Enable(false)},
  };
  for (const auto& s : steps) {
    if (s.rc != webrtc::AudioProcessing::kNoError) {
      return R::fail(std::string(s.what) + ": " + apm_error(s.rc));
    }
  }
  return std::unique_ptr<AudioProcessor>(std::move(owned));
}

Result<std::unique_ptr<EchoCanceller>> EchoCanceller::create(bool aec_enabled,
                                                             const ProcessorFactory& factory) {
  auto p = factory(aec_enabled);
  if (!p) return Result<std::unique_ptr<EchoCanceller>>::fail("APM init: " + p.error());
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<EchoCanceller>(new EchoCanceller(std::move(p.value()), aec_enabled));
}

namespace {
inline std::int16_t to_i16(float v) {
  // NaN fails every comparison and would slip through the clamps below, and converting it to an
  // integer is undefined behaviour.
  if (std::isnan(v)) return 0;
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  // Halves round away from zero: 16384 comes in as 0.5, scales to 16383.5 and returns to 16384.
  // Full scale -1.0 gives -32767.
  float r = std::round(v * 32767.0f);
  if (r > 32767.0f) r = 32767.0f;
  if (r < -32768.0f) r = -32768.0f;
  return static_cast<std::int16_t>(r);
}
}  // namespace

void EchoCanceller::process_frame(std::span<const std::int16_t, kAecFrame> render,
                                  std::span<std::int16_t, kAecFrame> capture) {
  constexpr float kIn = 1.0f / 32768.0f;
  for (std::size_t i = 0; i < kAecFrame; ++i) capture_buf_[i] = capture[i] * kIn;
  // The far end goes in before the microphone frame it is paired with, so the canceller has its
  // reference first. With cancellation off, render is never read.
  if (aec_enabled_) {
    for (std::size_t i = 0; i < kAecFrame; ++i) render_buf_[i] = render[i] * kIn;
    (void)proc_->process_render(render_buf_.data());
  }
  (void)proc_->process_capture(capture_buf_.data());
  for (std::size_t i = 0; i < kAecFrame; ++i) capture[i] = to_i16(capture_buf_[i]);
}

}  // namespace halvo::recap
