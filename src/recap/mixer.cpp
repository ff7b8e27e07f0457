#include "mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "log.h"

namespace halvo::recap {

std::uint64_t SampleQueue::push(std::span<const std::int16_t> f) {
  if (limit_ == 0) return f.size();
  std::uint64_t dropped = 0;
  // Only the newest `limit_` samples of the queue and the block together can stay.
  if (f.size() >= limit_) {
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
  const std::size_t first = std::min(f.size(), cap - tail);
  std::copy_n(f.data(), first, ring_.data() + tail);
  std::copy_n(f.data() + first, f.size() - first, ring_.data());
  size_ += f.size();
  return dropped;
}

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
  auto a = EchoCanceller::create(io_.aec_enabled, factory);
  if (a) {
    aec_ = std::move(a.value());
    log_line(std::string("[recap mixer] APM enabled (AEC=") + (io_.aec_enabled ? "true" : "false") +
             ", NS=VeryHigh)");
  } else {
    log_line("[recap mixer] APM init failed: " + a.error() + " — running raw audio");
  }
  start_ = last_sys_frame_ = last_drift_ = last_stats_ = now_();
}

void Mixer::send_mic(Frame f) { (void)io_.mic_out.send(std::move(f)); }
void Mixer::send_sys(Frame f) { (void)io_.sys_out.send(std::move(f)); }

bool Mixer::step() {
  if (error_) return false;
  Frame mic;
  bool have_mic = false;
  if (!mic_closed_) {
    auto rs = io_.mic_rx.recv_for(mic, t_.recv_wait);
    have_mic = rs == RecvStatus::kItem;
    mic_closed_ = rs == RecvStatus::kClosed;
  } else if (!sys_closed_) {
    // Passes are paced by the microphone; without it, wait the same time on the system side.
    std::this_thread::sleep_for(t_.recv_wait);
  }
  std::vector<Frame>& sys = sys_frames_;
  sys.clear();
  if (!sys_closed_) {
    Frame f;
    RecvStatus rs;
    while ((rs = io_.sys_rx.try_recv(f)) == RecvStatus::kItem) sys.push_back(std::move(f));
    sys_closed_ = rs == RecvStatus::kClosed;
  }
  const bool both_closed = mic_closed_ && sys_closed_;

  if (io_.paused && io_.paused->load()) {
    mic_pending_.clear();
    sys_pending_.clear();
    mic_buf_.clear();
    sys_buf_.clear();
    return !both_closed;
  }

  const auto now = now_();
  if (have_mic) {
    c_.mic_total = sat_add(c_.mic_total, mic.size());
    if (!aec_ || sys_stalled_) {
      c_.mic_drops = sat_add(c_.mic_drops, mic_buf_.push(mic));
      send_mic(std::move(mic));
    } else {
      c_.mic_drops = sat_add(c_.mic_drops, mic_pending_.push(mic));
    }
  }

  if (!sys.empty()) {
    last_sys_frame_ = now;
    if (sys_stalled_) {
      sys_stalled_ = false;
      sys_buf_.clear();
      sys_pending_.clear();
      mic_pending_.clear();
      emit_capture_health(io_.sink.get(), "system", "ok", std::nullopt);
    }
    for (auto& f : sys) {
      c_.sys_total = sat_add(c_.sys_total, f.size());
      if (!aec_) {
        c_.sys_drops = sat_add(c_.sys_drops, sys_buf_.push(f));
        send_sys(std::move(f));
      } else {
        c_.sys_drops = sat_add(c_.sys_drops, sys_pending_.push(f));
      }
    }
  }

  if (aec_) {
    while (mic_pending_.size() >= kAecFrame && sys_pending_.size() >= kAecFrame) {
      std::array<std::int16_t, kAecFrame> r, m;
      sys_pending_.pop_into(r);
      mic_pending_.pop_into(m);
      aec_->process_frame(r, m);
      Frame mf(m.begin(), m.end()), sf(r.begin(), r.end());
      c_.mic_drops = sat_add(c_.mic_drops, mic_buf_.push(mf));
      c_.sys_drops = sat_add(c_.sys_drops, sys_buf_.push(sf));
      send_mic(std::move(mf));
      send_sys(std::move(sf));
    }
  }

  if (!sys_stalled_ && now - last_sys_frame_ >= t_.stall_limit && sys_buf_.empty() &&
      sys_pending_.empty()) {
    sys_stalled_ = true;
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
  }
  return !both_closed;
}

void Mixer::drift_check(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed < t_.drift_grace_s) return;
  const double expected = elapsed * kSampleRate;
  // expected * 1.005 as an exact ratio: 480000 * 1.005 in binary falls just below 482400.
  const double limit = expected * kDriftToleranceMilli / 1000.0;
  auto trim = [&](std::uint64_t total, SampleQueue& q, std::uint64_t& counter, const char* name) {
    if (static_cast<double>(total) <= limit) return;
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
    }
    return ok_status();
  }
  for (std::size_t left = std::min(mic_buf_.size(), sys_buf_.size()); left > 0;) {
    const std::size_t n = std::min(mic.size(), left);
    mic_buf_.pop_into(std::span(mic.data(), n));
    sys_buf_.pop_into(std::span(sys.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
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
  if (io_.wav) {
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

Status spawn_mixer(MixerIo io, MixerTimings t) {
  Mixer m(std::move(io), t);
  return m.run();
}

}  // namespace halvo::recap
