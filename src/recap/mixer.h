// The mixer: pairs microphone and system audio into 480-sample frames for the echo canceller,
// feeds both stream clients, writes the saturating sum into the WAV file, notices when the
// system audio stops, and trims sources that run ahead of the wall clock.
//
// The WAV file keeps the call's length: when one side falls more than 200 ms behind the other
// (a microphone overrun, a source that stops or restarts), the missing time is written as that
// side's silence instead of dropping the other side's audio. Samples that arrive later for time
// already written that way (the silence a microphone reports for an overrun) are dropped as
// late, so the lost time is written once.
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
  // Silence written for a side that fell behind, and samples of a side dropped because their
  // time had already been written as its silence.
  std::uint64_t mic_filled = 0, sys_filled = 0, mic_late = 0, sys_late = 0;
};

class Mixer {
 public:
  // How far one side may run ahead of the other before the other's missing time is filled.
  static constexpr std::size_t kQueueLimit = 9600;
  // Arrivals enter the queues in blocks of at most this many samples, each settled (filled,
  // cancelled, written) before the next, so that the queues' room stays constant.
  static constexpr std::size_t kFeedBlock = 4800;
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
  enum class Side { kMic, kSys };
  void send_mic(Frame f);
  void send_sys(Frame f);
  // The queue where a side's new samples wait for their partner.
  SampleQueue& stage(Side s);
  // Drops the front of a side's arrivals that covers time already written as its silence.
  void drop_late(Side s, std::size_t arriving, std::size_t partner_arriving,
                 std::vector<Frame>& fs);
  // Feeds this pass's arrivals block by block, the side that is behind first.
  Status feed(std::span<const std::int16_t> mic, std::span<const std::int16_t> sys);
  // Fills a side that lags beyond the limit (unless more of it is still to come this pass), runs
  // the canceller over the pairs and writes the WAV file.
  Status settle(std::size_t mic_left, std::size_t sys_left);
  void fill(Side s, std::size_t n);
  void cancel_pairs();
  void drift_check(Clock::time_point now);
  void log_fill_counters(const char* prefix);
  Status write_wav();

  MixerIo io_;
  MixerTimings t_;
  NowFn now_;
  std::unique_ptr<EchoCanceller> aec_;
  // Room for the limit plus one block being settled; what is beyond is dropped and counted.
  static constexpr std::size_t kQueueRoom = kQueueLimit + kFeedBlock + kAecFrame;
  SampleQueue mic_pending_{kQueueRoom}, sys_pending_{kQueueRoom}, mic_buf_{kQueueRoom},
      sys_buf_{kQueueRoom};
  // Samples of each side's time written as its silence and not yet met by its own arrivals.
  std::uint64_t mic_owed_ = 0, sys_owed_ = 0;
  MixerCounters c_;
  bool sys_stalled_ = false;
  bool mic_closed_ = false, sys_closed_ = false;
  Clock::time_point start_, last_sys_frame_, last_drift_, last_stats_;
  // One pass's frames of each side, and the same joined into one run, kept for their capacity.
  std::vector<Frame> mic_frames_, sys_frames_;
  Frame mic_run_, sys_run_;
  std::optional<std::string> error_;
};

// The mixer thread body.
Status spawn_mixer(MixerIo io, MixerTimings t = {});

}  // namespace halvo::recap
