// The audio-input layer under the microphone source: devices, their default input
// configuration, and input streams that call back once per device buffer. ALSA implements it;
// tests inject their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace halvo::recap {

enum class SampleFormat { kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };
std::string_view format_name(SampleFormat f);

struct InputConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::kI16;
};

struct InputCallbacks {
  // Exactly one of the data callbacks is used, matching the configuration's format. Buffers
  // hold interleaved samples.
  std::function<void(const std::int16_t* data, std::size_t samples)> on_i16;
  std::function<void(const float* data, std::size_t samples)> on_f32;
  std::function<void(const std::string& error)> on_error;
  // The device lost input it had captured (an overrun): about `frames` frames at the
  // configuration's rate are gone, between the buffers delivered before and after.
  std::function<void(std::uint64_t frames)> on_overrun;
};

// The frames a stream running for `running` at `rate` has captured beyond the `delivered` ones;
// after an overrun, those it lost.
std::uint64_t frames_lost(std::chrono::nanoseconds running, std::uint32_t rate,
                          std::uint64_t delivered);

// An input stream; releasing it stops it and releases its callbacks.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<InputConfig> default_input_config() = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                  InputCallbacks callbacks) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Devices that support input, in the host's order.
  virtual Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() = 0;
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// The ALSA host: devices from ALSA's name hints, "default" as the default input device.
std::shared_ptr<AudioHost> alsa_host();

}  // namespace halvo::recap
