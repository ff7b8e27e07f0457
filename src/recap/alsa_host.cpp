// ALSA implementation of the audio-input layer.
#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "audio_host.h"
#include "source_errors.h"
#include "thread_name.h"

namespace halvo::recap {

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::kI8:
      return "I8";
    case SampleFormat::kI16:
      return "I16";
    case SampleFormat::kI32:
      return "I32";
    case SampleFormat::kI64:
      return "I64";
    case SampleFormat::kU8:
      return "U8";
    case SampleFormat::kU16:
      return "U16";
    case SampleFormat::kU32:
      return "U32";
    case SampleFormat::kU64:
      return "U64";
    case SampleFormat::kF32:
      return "F32";
    case SampleFormat::kF64:
      return "F64";
  }
  return "?";
}

std::uint64_t frames_lost(std::chrono::nanoseconds running, std::uint32_t rate,
                          std::uint64_t delivered) {
  if (running.count() <= 0) return 0;
  const auto captured = static_cast<std::uint64_t>(running.count()) / 1000 * rate / 1'000'000;
  return captured > delivered ? captured - delivered : 0;
}

namespace {

// How long one wait for capture data lasts, so that a stop is noticed.
constexpr int kWaitSliceMs = 100;
// Period we ask for: 40 ms at the device rate, the streams' batch. The capture thread and the
// sound server's client thread then wake a quarter as often as with 10 ms periods, and the audio
// is not later on the cloud's side: a stream's batch of four 10 ms frames goes out once its
// last frame is captured either way.
constexpr unsigned kPeriodMs = 40;

std::string alsa_error(int rc) { return snd_strerror(rc); }

// ALSA reads its configuration once per process, and whether "default" goes through the sound
// server is decided while reading it. After a device failed to open, the next lookup reads it
// afresh, so that a sound server started after the program serves the next recording.
std::atomic<bool> g_config_stale{false};
void reload_config() {
  if (g_config_stale.exchange(false)) snd_config_update_free_global();
}

// Whether the sound server is down: ALSA's device of the sound server cannot reach it.
bool sound_server_down() {
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, "pulse", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc == 0) {
    snd_pcm_close(pcm);
    return false;
  }
  return rc == -ECONNREFUSED;
}

// A device that cannot be opened, in words: without the sound server ALSA's default device
// falls back to the sound card, which a machine may not have.
std::string open_error(int rc) {
  g_config_stale = true;
  const int err = -rc;
  const bool missing = err == ENOENT || err == ENODEV || err == ENXIO;
  return describe_failure(failure_of_errno(err, missing && sound_server_down()), alsa_error(rc));
}

class AlsaStream final : public InputStream {
 public:
  AlsaStream(snd_pcm_t* pcm, InputConfig cfg, InputCallbacks cb, snd_pcm_uframes_t period)
      : pcm_(pcm), cfg_(cfg), cb_(std::move(cb)), period_(period) {}
  ~AlsaStream() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    snd_pcm_close(pcm_);
  }

  Status play() override {
    if (int rc = snd_pcm_start(pcm_); rc < 0) return fail_status(open_error(rc));
    started_ = std::chrono::steady_clock::now();
    running_ = true;
    try {
      thread_ = std::thread([this] {
        name_this_thread("recap-mic");
        loop();
      });
    } catch (const std::system_error& e) {
      running_ = false;
      return fail_status(e.what());
    }
    return ok_status();
  }

 private:
  void loop() {
    const std::size_t n = period_ * cfg_.channels;
    std::vector<std::int16_t> i16(cfg_.format == SampleFormat::kI16 ? n : 0);
    std::vector<float> f32(cfg_.format == SampleFormat::kF32 ? n : 0);
    while (running_) {
      int w = snd_pcm_wait(pcm_, kWaitSliceMs);
      if (!running_) break;
      if (w == 0) continue;  // nothing yet; a silent device is caught by the stall check
      if (w < 0 && !recover(w)) return;
      snd_pcm_sframes_t got = cfg_.format == SampleFormat::kI16
                                  ? snd_pcm_readi(pcm_, i16.data(), period_)
                                  : snd_pcm_readi(pcm_, f32.data(), period_);
      if (got == -EAGAIN) continue;
      if (got < 0) {
        if (!recover(static_cast<int>(got))) return;
        continue;
      }
      delivered_ += static_cast<std::uint64_t>(got);
      auto samples = static_cast<std::size_t>(got) * cfg_.channels;
      if (cfg_.format == SampleFormat::kI16) {
        if (cb_.on_i16) cb_.on_i16(i16.data(), samples);
      } else if (cb_.on_f32) {
        cb_.on_f32(f32.data(), samples);
      }
    }
  }

  // Reports the error and tries to resume; false ends the capture thread. After an overrun the
  // frames the device dropped are reported, so that the recording keeps its length.
  bool recover(int rc) {
    if (cb_.on_error) cb_.on_error(alsa_error(rc));
    if (snd_pcm_recover(pcm_, rc, 1) < 0) return false;
    const bool resumed =
        snd_pcm_start(pcm_) >= 0 || snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING;
    if (resumed && rc == -EPIPE) {
      const std::uint64_t lost =
          frames_lost(std::chrono::steady_clock::now() - started_, cfg_.sample_rate, delivered_);
      delivered_ += lost;
      if (lost > 0 && cb_.on_overrun) cb_.on_overrun(lost);
    }
    return resumed;
  }

  snd_pcm_t* pcm_;
  InputConfig cfg_;
  InputCallbacks cb_;
  snd_pcm_uframes_t period_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t delivered_ = 0;  // frames read, and those reported lost
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class AlsaDevice final : public InputDevice {
 public:
  explicit AlsaDevice(std::string name) : name_(std::move(name)) {}
  Result<std::string> name() const override { return name_; }

  // The configuration we open by default: 16-bit (else 32-bit float) samples, mono if the
  // device offers it (else its fewest channels), 48 kHz if it offers it (else its nearest rate).
  Result<InputConfig> default_input_config() override {
    snd_pcm_t* pcm = nullptr;
    if (int rc = snd_pcm_open(&pcm, name_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        rc < 0)
      return Result<InputConfig>::fail(open_error(rc));
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (int rc = snd_pcm_hw_params_any(pcm, hw); rc < 0) {
      snd_pcm_close(pcm);
      return Result<InputConfig>::fail(alsa_error(rc));
    }
    InputConfig c;
    if (snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0) {
      c.format = SampleFormat::kI16;
    } else if (snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE) == 0) {
      c.format = SampleFormat::kF32;
    } else {
      c.format = other_format(pcm, hw);
    }
    unsigned ch = 1;
    if (snd_pcm_hw_params_test_channels(pcm, hw, 1) != 0) {
      snd_pcm_hw_params_get_channels_min(hw, &ch);
    }
    c.channels = static_cast<std::uint16_t>(ch);
    unsigned rate = 48000;
    if (snd_pcm_hw_params_test_rate(pcm, hw, 48000, 0) != 0) {
      unsigned lo = 0, hi = 0;
      int dir = 0;
      snd_pcm_hw_params_get_rate_min(hw, &lo, &dir);
      snd_pcm_hw_params_get_rate_max(hw, &hi, &dir);
      rate = 48000 < lo ? lo : hi;
    }
    c.sample_rate = rate;
    snd_pcm_close(pcm);
    return c;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& cfg,
                                                          InputCallbacks cb) override {
    using R = Result<std::unique_ptr<InputStream>>;
    if (cfg.format != SampleFormat::kI16 && cfg.format != SampleFormat::kF32)
      return R::fail("unsupported sample format");
    snd_pcm_t* pcm = nullptr;
    if (int rc = snd_pcm_open(&pcm, name_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        rc < 0)
      return R::fail(open_error(rc));
    auto fail = [&](int rc) {
      snd_pcm_close(pcm);
      return R::fail(open_error(rc));
    };
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc;
    if ((rc = snd_pcm_hw_params_any(pcm, hw)) < 0) return fail(rc);
    if ((rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
      return fail(rc);
    if ((rc = snd_pcm_hw_params_set_format(
             pcm, hw,
             cfg.format == SampleFormat::kI16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_FLOAT_LE)) <
        0)
      return fail(rc);
    if ((rc = snd_pcm_hw_params_set_channels(pcm, hw, cfg.channels)) < 0) return fail(rc);
    if ((rc = snd_pcm_hw_params_set_rate(pcm, hw, cfg.sample_rate, 0)) < 0) return fail(rc);
    snd_pcm_uframes_t period = cfg.sample_rate * kPeriodMs / 1000;
    int dir = 0;
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
    snd_pcm_uframes_t buffer = period * 8;
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if ((rc = snd_pcm_hw_params(pcm, hw)) < 0) return fail(rc);
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    if ((rc = snd_pcm_prepare(pcm)) < 0) return fail(rc);
    return std::unique_ptr<InputStream>(new AlsaStream(pcm, cfg, std::move(cb), period));
  }

 private:
  static SampleFormat other_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
    struct {
      snd_pcm_format_t f;
      SampleFormat s;
    } const table[] = {
        {SND_PCM_FORMAT_S32_LE, SampleFormat::kI32},
        {SND_PCM_FORMAT_S8, SampleFormat::kI8},
        {SND_PCM_FORMAT_U8, SampleFormat::kU8},
        {SND_PCM_FORMAT_U16_LE, SampleFormat::kU16},
        {SND_PCM_FORMAT_U32_LE, SampleFormat::kU32},
        {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::kF64},
    };
    for (const auto& e : table) {
      if (snd_pcm_hw_params_test_format(pcm, hw, e.f) == 0) return e.s;
    }
    return SampleFormat::kI32;
  }
  std::string name_;
};

class AlsaHost final : public AudioHost {
 public:
  Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override {
    using R = Result<std::vector<std::unique_ptr<InputDevice>>>;
    reload_config();
    void** hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) return R::fail(alsa_error(rc));
    std::vector<std::unique_ptr<InputDevice>> out;
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      // A missing IOID means the device does both directions.
      bool input = !ioid || std::strcmp(ioid, "Input") == 0;
      if (name && input) {
        out.push_back(std::make_unique<AlsaDevice>(name));
      }
      std::free(name);
      std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  std::unique_ptr<InputDevice> default_input_device() override {
    reload_config();
    return std::make_unique<AlsaDevice>("default");
  }
};

}  // namespace

std::shared_ptr<AudioHost> alsa_host() { return std::make_shared<AlsaHost>(); }

}  // namespace halvo::recap
