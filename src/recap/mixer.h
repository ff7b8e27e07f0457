// The mixer: pairs microphone and system audio into 480-sample frames for the echo canceller,
// feeds both stream clients, writes the saturating sum into the WAV file, notices when the
// system audio stops, and trims sources that run ahead of the wall clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aec.h"
#include "channel.h"
#include "clock.h"
#include "events.h"
#include "result.h"
#include "wav.h"

namespace halvo::recap {

struct MixerTimings {
  Clock::duration recv_wait = Millis(10);
  Clock::duration stall_limit = Millis(500);
  Clock::duration check_every = std::chrono::seconds(5);
  double drift_grace_s = 1.0;
};

struct MixerIo {
  Receiver<Frame> mic_rx;
  Receiver<Frame> sys_rx;
  Sender<Frame> mic_out;
  Sender<Frame> sys_out;
  std::shared_ptr<EventSink> sink;
  std::unique_ptr<WavWriter> wav;
  std::shared_ptr<std::atomic<bool>> paused;
  bool aec_enabled = true;
};

// A queue of samples bounded at `limit`; pushing into a full one drops the oldest. A ring of
// fixed size, filled and emptied in blocks.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t limit) : ring_(limit > 0 ? limit : 1), limit_(limit) {}
  // Returns how many samples were dropped.
  std::uint64_t push(std::int16_t s) { return push(std::span<const std::int16_t>(&s, 1)); }
  std::uint64_t push(std::span<const std::int16_t> f);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { head_ = size_ = 0; }
  std::int16_t pop() {
    auto s = ring_[head_];
    drop_front(1);
    return s;
  }
  // Moves the oldest `out.size()` samples (at most size()) into `out`.
  void pop_into(std::span<std::int16_t> out);
  void drop_front(std::size_t n) {
    head_ = (head_ + n) % ring_.size();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

 private:
  std::vector<std::int16_t> ring_;
  std::size_t limit_;
  std::size_t head_ = 0, size_ = 0;
};

struct MixerCounters {
  std::uint64_t mic_total = 0, sys_total = 0, mic_drops = 0, sys_drops = 0, mic_drift_drops = 0,
                sys_drift_drops = 0;
};

class Mixer {
 public:
  static constexpr std::size_t kQueueLimit = 9600;
  static constexpr double kDriftToleranceMilli = 1005.0;  // 1.005

  Mixer(MixerIo io, MixerTimings t = {}, NowFn now = real_clock(),
        const ProcessorFactory& factory = make_webrtc_processor);

  // One pass of the loop. Returns false when both inputs are closed (or a write failed); then
  // call finish().
  bool step();
  // Flushes the microphone left over and finalises the WAV file.
  Status finish();
  // The whole thread body: steps until the inputs close, then finishes.
  Status run();

  const MixerCounters& counters() const { return c_; }
  bool sys_stalled() const { return sys_stalled_; }
  bool raw_mode() const { return !aec_; }
  std::size_t mic_buf_size() const { return mic_buf_.size(); }
  std::size_t sys_buf_size() const { return sys_buf_.size(); }
  std::size_t sys_pending_size() const { return sys_pending_.size(); }

 private:
  void send_mic(Frame f);
  void send_sys(Frame f);
  void drift_check(Clock::time_point now);
  Status write_wav();

  MixerIo io_;
  MixerTimings t_;
  NowFn now_;
  std::unique_ptr<EchoCanceller> aec_;
  SampleQueue mic_pending_{kQueueLimit}, sys_pending_{kQueueLimit}, mic_buf_{kQueueLimit},
      sys_buf_{kQueueLimit};
  MixerCounters c_;
  bool sys_stalled_ = false;
  bool mic_closed_ = false, sys_closed_ = false;
  Clock::time_point start_, last_sys_frame_, last_drift_, last_stats_;
  std::vector<Frame> sys_frames_;  // one pass's system frames, kept for its capacity
  std::optional<std::string> error_;
};

// The mixer thread body.
Status spawn_mixer(MixerIo io, MixerTimings t = {});

}  // namespace halvo::recap
