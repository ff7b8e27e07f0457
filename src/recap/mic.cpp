/*
 * Captures microphone audio on a supervisor thread and sends 16-bit mono frames at the target rate
 * into a channel. The device callbacks stamp the time, mix to mono, resample, quantize and send.
 * The supervisor compares that stamp with the clock; when it is too old, it drops the stream and
 * builds another after a growing delay. start waits for the result of the first build, and stop
 * clears the run flag before joining the thread. The values both sides touch are shared atomics.
 */
#include "mic.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "log.h"
#include "thread_name.h"

namespace halvo::recap {

// Output i takes the input sample at i * ratio with the fraction cut off, without interpolation or
// filtering. From 44100 to 48000 the ratio is 0.91875, so 441 samples become 480 and the last one
// reads index 440. A zero rate returns the input unchanged. Each call starts again at index 0; no
// position carries over between buffers.
std::vector<float> resample_nearest(std::span<const float> in, std::uint32_t from_rate,
                                    std::uint32_t to_rate) {
  if (in.empty()) return {};
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return {in.begin(), in.end()};
  const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  const double len = std::round(static_cast<double>(in.size()) / ratio);
  const auto out_len = len > 0 ? static_cast<std::size_t>(len) : 0;
  std::vector<float> out;
  out.reserve(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    auto src = static_cast<std::size_t>(static_cast<double>(i) * ratio);
    if (src < in.size()) out.push_back(in[src]);
  }
  return out;
}

// Averages each interleaved group and scales it: a stereo pair of 100 and 300 becomes 200 / 32767.
// An incomplete last group is still divided by the full channel count, as if the missing samples
// were silent. The 32-bit sum has room even for 65535 channels at -32768.
std::vector<float> to_mono(std::span<const std::int16_t> in, std::uint16_t channels) {
  std::vector<float> out;
  if (channels <= 1) {
    out.reserve(in.size());
    for (auto s : in) out.push_back(static_cast<float>(s) / 32767.0f);
    return out;
  }
  out.reserve(in.size() / channels + 1);
  for (std::size_t i = 0; i < in.size(); i += channels) {
    std::int32_t sum = 0;
    for (std::size_t c = i; c < in.size() && c < i + channels; ++c) sum += in[c];
    out.push_back(static_cast<float>(sum) / static_cast<float>(channels) / 32767.0f);
  }
  return out;
}

std::vector<float> to_mono(std::span<const float> in, std::uint16_t channels) {
  if (channels <= 1) return {in.begin(), in.end()};
  std::vector<float> out;
  out.reserve(in.size() / channels + 1);
  for (std::size_t i = 0; i < in.size(); i += channels) {
    float sum = 0;
    for (std::size_t c = i; c < in.size() && c < i + channels; ++c) sum += in[c];
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

Frame quantize(std::span<const float> in) {
  Frame out;
  out.reserve(in.size());
  for (float v : in) {
    // Clamping does not remove NaN, and converting NaN to an integer is undefined, so it becomes
    // silence first. The final cast cuts toward zero: 0.5 scales to 16383.5 and is stored as
    // 16383.
    if (std::isnan(v)) v = 0.0f;
    v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    out.push_back(static_cast<std::int16_t>(v));
  }
  return out;
}

Frame to_frame(std::span<const float> mono, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (from_rate == to_rate) return quantize(mono);
  return quantize(resample_nearest(mono, from_rate, to_rate));
}

// Returns true once the time is up and false if running was cleared first. Sleeping in slices
// bounds how long a stop goes unnoticed, and the last slice is shortened so as not to overshoot. A
// zero duration returns true even when already stopped.
bool sleep_interruptible(Clock::duration d, const std::atomic<bool>& running,
                         Clock::duration slice) {
  const auto deadline = Clock::now() + d;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return true;
    if (!running.load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(slice, deadline - now));
  }
}

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims ASCII and the common Unicode white space (NBSP, the U+2000 block, ideographic space...).
std::string trim_label(std::string_view s) {
  // Gives the byte length of the white space character at the front, or 0 if there is none.
  auto ws_len_front = [](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    auto c = static_cast<unsigned char>(v[0]);
    if (is_space(c)) return 1;
    if (v.size() >= 2 && c == 0xC2 &&
        (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xA0))
      return 2;
    if (v.size() >= 3) {
      auto b1 = static_cast<unsigned char>(v[1]), b2 = static_cast<unsigned char>(v[2]);
      if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
      if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
        return 3;                                           // U+2000..
      if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
      if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
  };
  // Accepts a tail only if it is one complete white space character. A label ending in "à" (bytes
  // C3 A0) is therefore kept whole, although its last byte also ends a no-break space.
  auto ws_len_back = [&](std::string_view v) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= v.size(); ++n) {
      auto tail = v.substr(v.size() - n);
      if (ws_len_front(tail) == n) return n;
    }
    return 0;
  };
  while (auto n = ws_len_front(s)) s.remove_prefix(n);
  while (auto n = ws_len_back(s)) s.remove_suffix(n);
  return std::string(s);
}

std::string stall_detail() { return "callback stall"; }

// Held through shared pointers because device callbacks keep their own copies of some of these,
// independent of the supervisor's.
struct Shared {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> retry;
  std::shared_ptr<std::atomic<std::uint64_t>> last_data_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> overruns;  // of the whole recording
};

void mic_health(EventSink* sink, std::string_view state, std::optional<std::string> detail) {
  emit(sink, CaptureHealth{"mic", std::string(state), std::move(detail), state == "failed"});
}

// Serves both the first start and every rebuild. Device and configuration are looked up afresh
// each time, so a rebuild may land on another device with another rate or format. The callbacks
// hold copies of the sender, which keep the channel open for as long as they exist.
Result<std::unique_ptr<InputStream>> build_stream(AudioHost& host, std::uint32_t target_rate,
                                                  const Sender<Frame>& tx, const Shared& sh,
                                                  std::shared_ptr<EventSink> sink,
                                                  const std::optional<std::string>& label) {
  auto last = sh.last_data_ms;
  using R = Result<std::unique_ptr<InputStream>>;
  auto dev = select_input_device(host, label);
  if (!dev) return R::fail(dev.error());
  auto cfg = dev.value()->default_input_config();
  if (!cfg) return R::fail("mic config: " + cfg.error());
  const InputConfig c = cfg.value();
  InputCallbacks cb;
  auto deliver = [tx, c, target_rate](std::vector<float> mono) {
    (void)tx.send(to_frame(mono, c.sample_rate, target_rate));
  };
  switch (c.format) {
    case SampleFormat::kI16:
      cb.on_i16 = [deliver, c, last](const std::int16_t* d, std::size_t n) {
        // Any callback counts as a sign of life, even one that carries only silence.
        last->store(monotonic_ms());
        deliver(to_mono(std::span<const std::int16_t>(d, n), c.channels));
      };
      break;
    case SampleFormat::kF32:
      cb.on_f32 = [deliver, c, last](const float* d, std::size_t n) {
        last->store(monotonic_ms());
        deliver(to_mono(std::span<const float>(d, n), c.channels));
      };
      break;
    default:
      return R::fail("unsupported sample format: " + std::string(format_name(c.format)));
  }
  // An error is only logged; a rebuild follows only if the callbacks then stop coming and the
  // supervisor sees the stall.
  cb.on_error = [](const std::string& e) { log_line("[recap] mic stream error: " + e); };
  // What the device lost is written as silence, so that the recording keeps the call's length.
  cb.on_overrun = [deliver, c, sink, overruns = sh.overruns](std::uint64_t frames) {
    const std::uint64_t n = overruns->fetch_add(1) + 1;
    // 4800 frames lost at 48000 Hz are 100 ms. The silence below is counted in device frames, and
    // deliver resamples it like real audio. The time stamp is left alone, so an overrun does not
    // hide a stall.
    const std::uint64_t ms = frames * 1000 / c.sample_rate;
    log_line("[recap mic] overrun " + std::to_string(n) + ": " + std::to_string(ms) +
             " ms lost, written as silence");
    mic_health(sink.get(), "ok",
               "overrun: " + std::to_string(ms) + " ms written as silence (" + std::to_string(n) +
                   (n == 1 ? " overrun)" : " overruns)"));
    deliver(std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
  };
  auto stream = dev.value()->build_input_stream(c, std::move(cb));
  if (!stream) return R::fail("mic stream: " + stream.error());
  if (auto st = stream.value()->play(); !st) return R::fail("mic play: " + st.error());
  return std::move(stream.value());
}

}  // namespace

// The trimmed label must equal the device name exactly, and the first match wins. A blank label, a
// failed listing or no match leads to the default device, so a label that is not found is no
// error.
Result<std::unique_ptr<InputDevice>> select_input_device(AudioHost& host,
                                                         const std::optional<std::string>& label) {
  using R = Result<std::unique_ptr<InputDevice>>;
  if (label) {
    std::string want = trim_label(*label);
    if (!want.empty()) {
      auto devices = host.input_devices();
      if (devices) {
        for (auto& d : devices.value()) {
          auto n = d->name();
          if (n && n.value() == want) return std::move(d);
        }
      }
      log_line("[recap mic] requested device '" + want + "' not found — falling back to default");
    }
  }
  auto d = host.default_input_device();
  if (!d) return R::fail("no default input device");
  return d;
}

Result<std::unique_ptr<MicCapture>> MicCapture::start(std::uint32_t target_rate, Sender<Frame> tx,
                                                      std::shared_ptr<EventSink> sink,
                                                      std::optional<std::string> label,
                                                      std::shared_ptr<AudioHost> host,
                                                      MicTimings t) {
  using R = Result<std::unique_ptr<MicCapture>>;
  std::unique_ptr<MicCapture> mc(new MicCapture());
  mc->running_ = std::make_shared<std::atomic<bool>>(true);
  mc->retry_ = std::make_shared<std::atomic<bool>>(false);
  auto report = std::make_shared<std::promise<std::optional<std::string>>>();
  auto reported = report->get_future();
  Shared sh{mc->running_, mc->retry_, std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<std::atomic<std::uint64_t>>(0)};

  auto body = [sh, report, tx = std::move(tx), sink, label = std::move(label), host, t,
               target_rate]() mutable {
    auto* events = sink.get();
    // The stamp starts at 0, which the first check could take for a long stall.
    sh.last_data_ms->store(monotonic_ms());
    auto first = build_stream(*host, target_rate, tx, sh, sink, label);
    if (!first) {
      report->set_value(first.error());
      return;
    }
    std::unique_ptr<InputStream> stream = std::move(first.value());
    report->set_value(std::nullopt);
    report.reset();
    mic_health(events, "ok", std::nullopt);
    auto window_start = Clock::now();
    std::uint32_t failures = 0, attempt = 0;
    bool failed = false;

    while (sh.running->load()) {
      if (t.check_wait) {
        t.check_wait(t.check_interval);
      } else {
        std::this_thread::sleep_for(t.check_interval);
      }
      // stop may have been called during the wait, so the flag is read again before any work on
      // the stream.
      if (!sh.running->load()) break;
      if (failed) continue;
      if (sh.retry->exchange(false)) {
        log_line("[recap mic] user retry — rebuilding stream");
        mic_health(events, "reconnecting", "user retry");
        stream.reset();
        window_start = Clock::now();
        failures = 0;
      } else if (stream) {
        auto now = monotonic_ms();
        auto last = sh.last_data_ms->load();
        // A callback may store a newer time between the two reads. With now at 1000 and last at
        // 1002, the unsigned subtraction would wrap to a huge gap and force a rebuild.
        auto gap = now > last ? now - last : 0;
        if (gap <= t.stall_limit_ms) {
          // A healthy check restarts the back-off but keeps the failure count, so stalls with good
          // spells between them still add up within the window.
          attempt = 0;
          continue;
        }
        log_line("[recap mic] callback stall " + std::to_string(gap) + "ms — rebuilding stream");
        mic_health(events, "reconnecting", stall_detail());
        // Releases the old stream before the device is opened again. The empty pointer also sends
        // the next check straight to the failure accounting if the rebuild fails.
        stream.reset();
      }
      // Failure accounting.
      if (Clock::now() - window_start >= t.failure_window) {
        // The window does not slide: the first failure after it runs out opens a new one and
        // counts as 1.
        window_start = Clock::now();
        failures = 1;
      } else {
        failures = sat_inc(failures);
        if (failures >= t.failure_limit) {
          mic_health(events, "failed", "3 mic stalls in 60s");
          failed = true;
          continue;
        }
      }
      attempt = sat_inc(attempt);
      // With a base of 500 and a cap of 5000, attempts 1 to 5 would wait 500, 1000, 2000, 4000 and
      // 5000 ms. A false result means stop was requested, so no new stream is built.
      if (!sleep_interruptible(Millis(backoff_ms(attempt, t.backoff_base_ms, t.backoff_cap_ms)),
                               *sh.running, t.sleep_slice))
        break;
      // Without a new stamp, the gap that caused this rebuild would be counted against the new
      // stream.
      sh.last_data_ms->store(monotonic_ms());
      auto rebuilt = build_stream(*host, target_rate, tx, sh, sink, label);
      if (rebuilt) {
        stream = std::move(rebuilt.value());
        mic_health(events, "ok", "recovered");
      } else {
        log_line("[recap mic] rebuild failed: " + rebuilt.error());
        mic_health(events, "reconnecting", rebuilt.error());
      }
    }
    // The stream is built, replaced and released on this one thread.
    stream.reset();
  };

  try {
    mc->supervisor_ = std::thread([body = std::move(body)]() mutable {
      name_this_thread("recap-mic-watch");
      try {
        body();
      } catch (...) {
      }
    });
  } catch (const std::system_error& e) {
    return R::fail(std::string("mic thread: ") + e.what());
  }
  std::optional<std::string> err;
  try {
    err = reported.get();
  } catch (const std::future_error&) {
    err = "mic thread died before init";
  }
  // The supervisor returns after reporting an error; joining it here leaves no thread behind a
  // failed start.
  if (err) {
    mc->stop();
    return R::fail(*err);
  }
  return mc;
}

MicCapture::~MicCapture() { stop(); }

// The flag must be cleared before the join, or the loop would never end. A repeated call finds
// nothing to join. It may block for the rest of a check interval or a rebuild, and must not run on
// the supervisor thread, for example from a sink, since a thread cannot join itself.
void MicCapture::stop() {
  if (running_) running_->store(false);
  if (supervisor_.joinable()) supervisor_.join();
}

}  // namespace halvo::recap
