/*
 * Combines microphone and system audio into one WAV and passes each side on to its own stream.
 * Each step() drains both input channels, and feed() moves the samples into bounded queues, where
 * settle() keeps the sides together. With a canceller they wait in the pending queues until
 * cancel_pairs() can take a frame from both, then reach the buffers that write_wav() sums; without
 * one they enter those buffers directly. A lagging side is filled with silence, and during a
 * system stall the microphone is written alone. run() repeats step() until it returns false, then
 * calls finish().
 */
#include "mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "log.h"

namespace halvo::recap {

// Returns how many samples were lost, queued or new, for the caller's drop counters. The oldest go
// first: with a limit of 10 and 8 queued, a block of 5 pushes out 3; a block of 13 arriving on 4
// queued loses 4 + 3 = 7 and leaves its own last 10.
std::uint64_t SampleQueue::push(std::span<const std::int16_t> f) {
  if (limit_ == 0) return f.size();
  std::uint64_t dropped = 0;
  // Only the newest `limit_` samples of the queue and the block together can stay.
  if (f.size() >= limit_) {
    // The loss is worked out before clear(), because it needs the old size_.
    dropped = size_ + (f.size() - limit_);
    f = f.subspan(f.size() - limit_);
    clear();
  } else if (size_ + f.size() > limit_) {
    const std::size_t n = size_ + f.size() - limit_;
    drop_front(n);
    dropped = n;
  }
  const std::size_t cap = ring_.size();
  std::size_t tail = (head_ + size_) % cap;
  // A block that passes the end of the ring is copied in two parts: with capacity 10 and the tail
  // at 8, 5 samples go as 2 at the end and 3 at the start. If it fits, the second copy has length
  // zero.
  const std::size_t first = std::min(f.size(), cap - tail);
  std::copy_n(f.data(), first, ring_.data() + tail);
  std::copy_n(f.data() + first, f.size() - first, ring_.data());
  size_ += f.size();
  return dropped;
}

// When `out` is longer than the queue, only its front is written and nothing tells the caller. The
// callers here therefore check size() first or size `out` by it.
void SampleQueue::pop_into(std::span<std::int16_t> out) {
  const std::size_t n = std::min(out.size(), size_);
  const std::size_t cap = ring_.size();
  const std::size_t first = std::min(n, cap - head_);
  std::copy_n(ring_.data() + head_, first, out.data());
  std::copy_n(ring_.data(), n - first, out.data() + first);
  drop_front(n);
}

Mixer::Mixer(MixerIo io, MixerTimings t, NowFn now, const ProcessorFactory& factory)
    : io_(std::move(io)), t_(t), now_(std::move(now)) {
  // The canceller is created even when echo cancellation is off; the flag is just handed to it.
  // From here on a set aec_ selects the paired path, whatever the flag says, and a failed creation
  // leaves it empty.
  auto a = EchoCanceller::create(io_.aec_enabled, factory);
  if (a) {
    aec_ = std::move(a.value());
    log_line(std::string("[recap mixer] APM enabled (AEC=") + (io_.aec_enabled ? "true" : "false") +
             ", NS=VeryHigh)");
  } else {
    log_line("[recap mixer] APM init failed: " + a.error() + " — running raw audio");
  }
  // One shared starting instant: the stall time of a system side that has not yet delivered
  // anything also counts from here.
  start_ = last_sys_frame_ = last_drift_ = last_stats_ = now_();
}

// A failed send is ignored, so a stream that has gone away does not end the recording.
void Mixer::send_mic(Frame f) { (void)io_.mic_out.send(std::move(f)); }
void Mixer::send_sys(Frame f) { (void)io_.sys_out.send(std::move(f)); }

namespace {

std::size_t frames_length(const std::vector<Frame>& fs) {
  std::size_t n = 0;
  for (const auto& f : fs) n += f.size();
  return n;
}

// Removes the first `n` samples of a run of frames, leaving out frames that become empty.
void drop_front_samples(std::vector<Frame>& fs, std::size_t n) {
  // With two frames of 480 and n = 600, the first goes whole and the remaining 120 are cut from
  // the second. An n beyond the total empties the run.
  std::size_t whole = 0;
  for (; whole < fs.size() && n >= fs[whole].size(); ++whole) n -= fs[whole].size();
  fs.erase(fs.begin(), fs.begin() + static_cast<std::ptrdiff_t>(whole));
  if (n > 0 && !fs.empty()) fs.front().erase(fs.front().begin(), fs.front().begin() + n);
}

void join_frames(const std::vector<Frame>& fs, Frame& out) {
  out.clear();
  for (const auto& f : fs) out.insert(out.end(), f.begin(), f.end());
}

}  // namespace

// The queue a side's new samples enter. It depends on sys_stalled_, so it must be asked for again
// after that changes. During a stall the microphone skips its pending queue, where it would wait
// for a partner that does not come.
SampleQueue& Mixer::stage(Side s) {
  if (s == Side::kMic) return aec_ && !sys_stalled_ ? mic_pending_ : mic_buf_;
  return aec_ ? sys_pending_ : sys_buf_;
}

// Has to run before the arriving frames are fed, because it adds them to the queued samples itself
// to see how far the side is ahead.
void Mixer::drop_late(Side s, std::size_t arriving, std::size_t partner_arriving,
                      std::vector<Frame>& fs) {
  auto& owed = s == Side::kMic ? mic_owed_ : sys_owed_;
  auto& late = s == Side::kMic ? c_.mic_late : c_.sys_late;
  const Side partner = s == Side::kMic ? Side::kSys : Side::kMic;
  const std::size_t mine = stage(s).size() + arriving;
  const std::size_t theirs = stage(partner).size() + partner_arriving;
  // Far ahead of its partner right after its time was filled: what it brings is the past (an
  // overrun's silence, a backlog), as far as it was filled; the rest stays.
  if (mine > theirs + kQueueLimit && owed > 0) {
    // With 24000 owed, a lead of 30000 and 30000 arriving, 24000 samples go and 6000 stay. The cut
    // never exceeds what was filled, the lead, or what arrives; samples already queued are not
    // touched.
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(owed, std::min(mine - theirs, arriving)));
    drop_front_samples(fs, n);
    late = sat_add(late, n);
  }
  // The side delivers again: from here on what it brings is the present.
  owed = 0;
}

// The side with the shorter queue gets the next block, with ties going to the microphone. A long
// backlog on both sides is thus paired and written block by block and does not overflow the
// queues.
Status Mixer::feed(std::span<const std::int16_t> mic, std::span<const std::int16_t> sys) {
  while (!mic.empty() || !sys.empty()) {
    const bool take_mic =
        !mic.empty() && (sys.empty() || stage(Side::kMic).size() <= stage(Side::kSys).size());
    auto& in = take_mic ? mic : sys;
    const std::size_t n = std::min(in.size(), kFeedBlock);
    auto& drops = take_mic ? c_.mic_drops : c_.sys_drops;
    drops = sat_add(drops, stage(take_mic ? Side::kMic : Side::kSys).push(in.first(n)));
    in = in.subspan(n);
    // The unread remainders go along so that settle() can tell a side that has nothing more in
    // this pass from one whose samples are only waiting their turn.
    if (auto st = settle(mic.size(), sys.size()); !st) return st;
  }
  return ok_status();
}

Status Mixer::settle(std::size_t mic_left, std::size_t sys_left) {
  if (!sys_stalled_) {
    const std::size_t m = stage(Side::kMic).size(), s = stage(Side::kSys).size();
    // Only the lead beyond kQueueLimit is filled. If the limit were 1000, with m = 1500 and s =
    // 200, 300 samples of silence go in and the lead is back at 1000, which the lagging side can
    // still make up with real audio.
    if (m > s + kQueueLimit && sys_left == 0) {
      fill(Side::kSys, m - s - kQueueLimit);
    } else if (s > m + kQueueLimit && mic_left == 0) {
      fill(Side::kMic, s - m - kQueueLimit);
    }
    if (aec_) cancel_pairs();
  }
  return write_wav();
}

void Mixer::fill(Side s, std::size_t n) {
  static constexpr std::array<std::int16_t, kFeedBlock> kSilence{};
  auto& q = stage(s);
  auto& drops = s == Side::kMic ? c_.mic_drops : c_.sys_drops;
  for (std::size_t left = n; left > 0;) {
    const std::size_t k = std::min(left, kSilence.size());
    drops = sat_add(drops, q.push(std::span(kSilence.data(), k)));
    left -= k;
  }
  auto& owed = s == Side::kMic ? mic_owed_ : sys_owed_;
  auto& filled = s == Side::kMic ? c_.mic_filled : c_.sys_filled;
  // `owed` is what drop_late() may take back once the real samples for this time arrive, and it is
  // reset there; `filled` only grows, for the log.
  owed = sat_add(owed, n);
  filled = sat_add(filled, n);
  // The streams get the silence too: the system side's at once, the microphone's through the
  // canceller's pairs when it runs.
  if (s == Side::kSys) {
    send_sys(Frame(n, 0));
  } else if (!aec_) {
    send_mic(Frame(n, 0));
  }
}

void Mixer::cancel_pairs() {
  // Equal amounts leave both pending queues and equal amounts enter both buffers, which keeps the
  // sides aligned in the WAV. Less than a frame stays for the next call. The canceller's result
  // replaces `m` in place, so the microphone is streamed from here; the system frame is not, as
  // step() sends that one.
  while (mic_pending_.size() >= kAecFrame && sys_pending_.size() >= kAecFrame) {
    std::array<std::int16_t, kAecFrame> r, m;
    sys_pending_.pop_into(r);
    mic_pending_.pop_into(m);
    aec_->process_frame(r, m);
    Frame mf(m.begin(), m.end()), sf(r.begin(), r.end());
    c_.mic_drops = sat_add(c_.mic_drops, mic_buf_.push(mf));
    c_.sys_drops = sat_add(c_.sys_drops, sys_buf_.push(sf));
    send_mic(std::move(mf));
  }
}

bool Mixer::step() {
  // An error is final: further calls do nothing, and finish() returns it.
  if (error_) return false;
  std::vector<Frame>& mic = mic_frames_;
  std::vector<Frame>& sys = sys_frames_;
  mic.clear();
  sys.clear();
  if (!mic_closed_) {
    // Passes are paced by the microphone; a backlog (after the thread was held up) comes whole,
    // so that neither side looks behind only because it waited in its channel.
    Frame f;
    RecvStatus rs = io_.mic_rx.recv_for(f, t_.recv_wait);
    while (rs == RecvStatus::kItem) {
      mic.push_back(std::move(f));
      rs = io_.mic_rx.try_recv(f);
    }
    // The receive loop ends on the first status that is not an item, and that status tells a
    // closed channel from one that is merely empty.
    mic_closed_ = rs == RecvStatus::kClosed;
  } else if (!sys_closed_) {
    // Without the microphone, wait the same time on the system side.
    std::this_thread::sleep_for(t_.recv_wait);
  }
  if (!sys_closed_) {
    Frame f;
    RecvStatus rs;
    while ((rs = io_.sys_rx.try_recv(f)) == RecvStatus::kItem) sys.push_back(std::move(f));
    sys_closed_ = rs == RecvStatus::kClosed;
  }
  const bool both_closed = mic_closed_ && sys_closed_;

  if (io_.paused && io_.paused->load()) {
    // The channels were drained above, so audio that arrives during a pause is discarded and
    // cannot turn up after it. The owed time goes with the queues it refers to.
    mic_pending_.clear();
    sys_pending_.clear();
    mic_buf_.clear();
    sys_buf_.clear();
    mic_owed_ = sys_owed_ = 0;
    return !both_closed;
  }

  const auto now = now_();
  const std::size_t sys_arriving = frames_length(sys);
  // The microphone goes by the state the pass began with: while the system audio is stalled it
  // is written alone, before a system frame arriving in this pass ends the stall.
  const bool mic_direct = !aec_ || sys_stalled_;
  if (!mic.empty()) {
    const std::size_t arriving = frames_length(mic);
    c_.mic_total = sat_add(c_.mic_total, arriving);
    drop_late(Side::kMic, arriving, sys_arriving, mic);
    join_frames(mic, mic_run_);
    if (sys_stalled_) {
      if (auto st = feed(mic_run_, {}); !st) {
        error_ = "wav write: " + st.error();
        return false;
      }
      // These samples have been written alone; left in place, the feed further down would write
      // them a second time.
      mic_run_.clear();
    }
  }

  if (!sys.empty()) {
    last_sys_frame_ = now;
    if (sys_stalled_) {
      sys_stalled_ = false;
      // Remnants from before the stall would otherwise be paired with present audio. They go
      // before drop_late() measures the queues. sys_owed_ is kept, so that a late backlog can be
      // cut by the time the microphone was written alone.
      sys_buf_.clear();
      sys_pending_.clear();
      mic_pending_.clear();
      emit_capture_health(io_.sink.get(), "system", "ok", std::nullopt);
    }
    c_.sys_total = sat_add(c_.sys_total, sys_arriving);
    // mic_run_ has not been queued yet and so counts as arriving; it is empty if the stall branch
    // has already written it.
    drop_late(Side::kSys, sys_arriving, mic_run_.size(), sys);
    join_frames(sys, sys_run_);
  } else {
    sys_run_.clear();
  }

  if (auto st = feed(mic_run_, sys_run_); !st) {
    error_ = "wav write: " + st.error();
    return false;
  }
  mic_run_.clear();
  // With the canceller pairing, cancel_pairs() has sent the processed samples and sending these
  // too would double them. What goes out is what drop_late() left.
  if (mic_direct) {
    for (auto& f : mic) send_mic(std::move(f));
  }
  // The system side is streamed as it arrives: the canceller only reads it, and pairing it
  // with the microphone would hold it back by however far the microphone trails.
  for (auto& f : sys) send_sys(std::move(f));

  // Being late is not enough: while system samples can still be mixed no stall is declared,
  // because write_wav() leaves the system side out during one.
  if (!sys_stalled_ && now - last_sys_frame_ >= t_.stall_limit && sys_buf_.empty() &&
      sys_pending_.size() < kAecFrame) {
    // What is left of the system side is less than a canceller frame: it cannot be paired.
    sys_stalled_ = true;
    // Microphone samples still waiting for a partner go on unprocessed, both to the WAV buffer,
    // behind what it already holds, and to the stream.
    Frame flushed(mic_pending_.size());
    mic_pending_.pop_into(flushed);
    c_.mic_drops = sat_add(c_.mic_drops, mic_buf_.push(flushed));
    if (!flushed.empty()) send_mic(std::move(flushed));
    emit_capture_health(io_.sink.get(), "system", "stalled", "no audio for 500ms");
  }

  if (now - last_drift_ >= t_.check_every) {
    last_drift_ = now;
    drift_check(now);
  }

  // The stall branch may have queued samples after the last write inside feed(); they are written
  // in this same pass.
  if (auto st = write_wav(); !st) {
    error_ = "wav write: " + st.error();
    return false;
  }

  if (now - last_stats_ >= t_.check_every) {
    last_stats_ = now;
    log_line("[recap mixer] mic_total=" + std::to_string(c_.mic_total) + " sys_total=" +
             std::to_string(c_.sys_total) + " mic_drops=" + std::to_string(c_.mic_drops) +
             " sys_drops=" + std::to_string(c_.sys_drops) +
             " mic_drift_drops=" + std::to_string(c_.mic_drift_drops) + " sys_drift_drops=" +
             std::to_string(c_.sys_drift_drops) + " mic_buf=" + std::to_string(mic_buf_.size()) +
             " sys_buf=" + std::to_string(sys_buf_.size()) +
             " sys_stalled=" + (sys_stalled_ ? "true" : "false"));
    log_fill_counters("[recap mixer] ");
  }
  // The closed state is reported only now, so that frames taken in the closing pass are still
  // mixed.
  return !both_closed;
}

void Mixer::log_fill_counters(const char* prefix) {
  if (c_.mic_filled == 0 && c_.sys_filled == 0 && c_.mic_late == 0 && c_.sys_late == 0) return;
  log_line(std::string(prefix) + "mic_filled=" + std::to_string(c_.mic_filled) +
           " sys_filled=" + std::to_string(c_.sys_filled) +
           " mic_late=" + std::to_string(c_.mic_late) +
           " sys_late=" + std::to_string(c_.sys_late));
}

void Mixer::drift_check(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed < t_.drift_grace_s) return;
  const double expected = elapsed * kSampleRate;
  // expected * 1.005 as an exact ratio: 480000 * 1.005 in binary falls just below 482400.
  const double limit = expected * kDriftToleranceMilli / 1000.0;
  auto trim = [&](std::uint64_t total, SampleQueue& q, std::uint64_t& counter, const char* name) {
    if (static_cast<double>(total) <= limit) return;
    // After 10 seconds at 48 kHz 480000 samples are expected. A total of 484000 is above the limit
    // of 482400, so half the excess of 4000 is dropped from the front of the queue, or less if it
    // holds fewer than 2000.
    auto excess = static_cast<std::uint64_t>(static_cast<double>(total) - expected);
    std::uint64_t n = excess / 2;
    if (n > q.size()) n = q.size();
    q.drop_front(static_cast<std::size_t>(n));
    counter = sat_add(counter, n);
    char line[200];
    std::snprintf(
        line, sizeof line,
        "[recap mixer] %s drift correction: dropped %llu samples (%s_total=%llu expected=%.0f)",
        name, static_cast<unsigned long long>(n), name, static_cast<unsigned long long>(total),
        expected);
    log_line(line);
  };
  trim(c_.mic_total, mic_buf_, c_.mic_drift_drops, "mic");
  trim(c_.sys_total, sys_buf_, c_.sys_drift_drops, "sys");
}

Status Mixer::write_wav() {
  if (!io_.wav) return ok_status();
  std::array<std::int16_t, 960> mic, sys;
  if (sys_stalled_) {
    while (!mic_buf_.empty()) {
      const std::size_t n = std::min(mic.size(), mic_buf_.size());
      mic_buf_.pop_into(std::span(mic.data(), n));
      if (auto st = io_.wav->write(std::span(mic.data(), n)); !st) return st;
      sys_owed_ = sat_add(sys_owed_, n);  // the system side's time, written as its silence
    }
    return ok_status();
  }
  // Only the length both sides have is mixed; the rest of the longer one stays queued for its
  // partner.
  for (std::size_t left = std::min(mic_buf_.size(), sys_buf_.size()); left > 0;) {
    const std::size_t n = std::min(mic.size(), left);
    mic_buf_.pop_into(std::span(mic.data(), n));
    sys_buf_.pop_into(std::span(sys.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      // The sum is formed as int because it can leave the 16-bit range: 30000 + 10000 = 40000 is
      // written as 32767 and does not wrap to a negative value.
      int sum = static_cast<int>(mic[i]) + static_cast<int>(sys[i]);
      mic[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
    }
    if (auto st = io_.wav->write(std::span(mic.data(), n)); !st) return st;
    left -= n;
  }
  return ok_status();
}

Status Mixer::finish() {
  if (error_) return fail_status(*error_);
  // Unpaired samples and a system remainder are discarded, while the microphone's remainder is
  // written without a partner.
  mic_pending_.clear();
  sys_pending_.clear();
  sys_buf_.clear();
  if (io_.wav && !mic_buf_.empty()) {
    Frame rest(mic_buf_.size());
    mic_buf_.pop_into(rest);
    if (auto st = io_.wav->write(rest); !st) {
      error_ = "wav flush mic: " + st.error();
      return fail_status(*error_);
    }
  }
  log_line("[recap mixer] final: mic_total=" + std::to_string(c_.mic_total) + " sys_total=" +
           std::to_string(c_.sys_total) + " mic_drops=" + std::to_string(c_.mic_drops) +
           " sys_drops=" + std::to_string(c_.sys_drops) +
           " mic_drift_drops=" + std::to_string(c_.mic_drift_drops) +
           " sys_drift_drops=" + std::to_string(c_.sys_drift_drops));
  log_fill_counters("[recap mixer] final: ");
  if (io_.wav) {
    // Comes after the last write, since the remainder above still belongs in the file.
    if (auto st = io_.wav->finalize(); !st) {
      error_ = "wav finalize: " + st.error();
      return fail_status(*error_);
    }
  }
  // Release the channel ends so the stream clients see their inputs close.
  io_.mic_out.reset();
  io_.sys_out.reset();
  aec_.reset();
  return ok_status();
}

Status Mixer::run() {
  while (step()) {
  }
  return finish();
}

// Runs the whole mix on the calling thread and returns only when both inputs have closed or a
// write has failed.
Status spawn_mixer(MixerIo io, MixerTimings t) {
  Mixer m(std::move(io), t);
  return m.run();
}

}  // namespace halvo::recap
