/*
 * Runs at most one meeting recording at a time, from the sources to a WAV file and two backend
 * streams. start() opens the file, both sources and the streamer, then gives a mixer thread the
 * channels' receiving ends, the file and the streamer's senders. stop() goes through the parts in
 * the same direction: sources, mixer, streamer. What belongs to a recording sits in one Active
 * object, and the engine counts as recording exactly while active_ holds one; the mutex guards
 * that pointer. Pausing leaves the sources open and raises a flag shared with the mixer.
 */
#include "capture.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mic.h"
#include "pulse_loopback.h"
#include "thread_name.h"
#include "wav.h"

#include "meeting_id.h"

namespace halvo::recap {

bool aec_switch(std::optional<bool> aec_enabled, std::optional<bool> headset_mode) {
  return aec_enabled.value_or(true) && !headset_mode.value_or(false);
}

// The qualified name reaches the shared rule in the outer namespace; unqualified, this function
// would call itself without end.
bool valid_meeting_id(std::string_view id) { return halvo::valid_meeting_id(id); }

Result<std::filesystem::path> recordings_dir(const EnvLookup& env) {
  if (auto dir = halvo::recordings_dir(env)) return *dir;
  return Result<std::filesystem::path>::fail("HOME: environment variable not found");
}

namespace {

// Creates the folder and its missing parents; the ones we create are private to the user.
Status make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // The root needs no creating: for /home/u/x, mkdir runs on /home, /home/u and /home/u/x.
    if (cur.empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return fail_status(std::strerror(errno));
  }
  // EEXIST was passed over above whatever kind of entry was there, so a plain file at the end of
  // the path is only caught here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail_status(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail_status(std::strerror(ENOTDIR));
  return ok_status();
}

class MicSource final : public CaptureSource {
 public:
  explicit MicSource(std::unique_ptr<MicCapture> m) : m_(std::move(m)) {}
  void stop() override { m_->stop(); }
  std::shared_ptr<std::atomic<bool>> retry_flag() override { return m_->retry_flag(); }

 private:
  std::unique_ptr<MicCapture> m_;
};

class SystemSource final : public CaptureSource {
 public:
  explicit SystemSource(std::unique_ptr<SystemCapture> s) : s_(std::move(s)) {}
  void stop() override { s_->stop(); }
  std::shared_ptr<std::atomic<bool>> retry_flag() override { return s_->restart_flag(); }

 private:
  std::unique_ptr<SystemCapture> s_;
};

}  // namespace

SourceStarter default_mic_starter() {
  return [](std::uint32_t rate, Sender<Frame> tx, std::shared_ptr<EventSink> sink,
            const StartRequest& req) -> Result<std::unique_ptr<CaptureSource>> {
    auto m = MicCapture::start(rate, std::move(tx), std::move(sink), req.mic_device_label);
    if (!m) return Result<std::unique_ptr<CaptureSource>>::fail(m.error());
    return std::unique_ptr<CaptureSource>(new MicSource(std::move(m.value())));
  };
}

SourceStarter default_system_starter() {
  return [](std::uint32_t rate, Sender<Frame> tx, std::shared_ptr<EventSink> sink,
            const StartRequest&) -> Result<std::unique_ptr<CaptureSource>> {
    auto s = SystemCapture::start(rate, std::move(tx), std::move(sink));
    if (!s) return Result<std::unique_ptr<CaptureSource>>::fail(s.error());
    return std::unique_ptr<CaptureSource>(new SystemSource(std::move(s.value())));
  };
}

// start() fills this before publishing it in active_; stop() moves it out and takes it down
// without the lock.
struct CaptureEngine::Active {
  std::string meeting_id;
  std::filesystem::path file_path;
  Clock::time_point started_at;
  std::optional<Clock::time_point> paused_at;
  std::uint64_t paused_total_ms = 0;
  std::shared_ptr<std::atomic<bool>> paused_flag;
  std::shared_ptr<std::atomic<bool>> mic_retry;
  std::shared_ptr<std::atomic<bool>> system_restart;
  // The stop action's parts.
  std::unique_ptr<CaptureSource> mic;
  std::unique_ptr<CaptureSource> system;
  // Has to be joined before Active is destroyed: the destructor of a joinable std::thread ends the
  // process.
  std::thread mixer;
  std::shared_ptr<std::optional<Status>> mixer_result;  // empty: the thread ended abnormally
  std::unique_ptr<RecapStreamer> streamer;

  // Recorded time, paused time excluded. While paused the clock is read at the pause instant,
  // so the value stands still instead of wobbling by a millisecond between two readings.
  std::uint64_t duration_ms(Clock::time_point now) const {
    const auto until = paused_at ? *paused_at : now;
    const auto total = span_ms(until - started_at);
    // Started at 0, paused from 30 to 80 ms and read at 100 ms: 100 - 50 = 50. A total that falls
    // short of the paused sum gives 0 instead of wrapping the unsigned subtraction.
    return total > paused_total_ms ? total - paused_total_ms : 0;
  }
};

CaptureEngine::CaptureEngine(std::shared_ptr<EventSink> sink, EngineConfig config)
    : sink_(std::move(sink)), cfg_(std::move(config)) {
  // Calling an empty std::function throws, so each one left unset gets its default here and later
  // code calls them unchecked.
  if (!cfg_.start_mic) cfg_.start_mic = default_mic_starter();
  if (!cfg_.start_system) cfg_.start_system = default_system_starter();
  if (!cfg_.env) cfg_.env = process_env;
  if (!cfg_.now) cfg_.now = real_clock();
  if (!cfg_.mixer_body)
    cfg_.mixer_body = [](MixerIo io, MixerTimings t) { return spawn_mixer(std::move(io), t); };
  if (!cfg_.backend_port) cfg_.backend_port = [] { return std::uint16_t{18741}; };
  if (!cfg_.backend_token) cfg_.backend_token = [] { return std::string(); };
}

CaptureEngine::~CaptureEngine() {
  // status() and stop() each lock mu_ themselves, so no lock may be held here.
  if (status().recording) (void)stop();
}

// Takes no lock: callers already hold mu_, which is not recursive.
CaptureState CaptureEngine::state_of(const Active& a) const {
  return CaptureState{true, a.paused_at.has_value(), a.meeting_id, a.duration_ms(cfg_.now()),
                      a.file_path.string()};
}

Result<CaptureState> CaptureEngine::start(const StartRequest& req) {
  using R = Result<CaptureState>;
  std::lock_guard lock(mu_);
  if (active_) return R::fail("recording already in progress");
  // The id becomes a file name, so it is checked before a path is built from it.
  if (!valid_meeting_id(req.meeting_id))
    return R::fail("invalid meeting id: only letters, digits, '-' and '_' are allowed");
  const bool aec = aec_switch(req.aec_enabled, req.headset_mode);
  auto dir = recordings_dir(cfg_.env);
  if (!dir) return R::fail(dir.error());
  if (auto st = make_dirs(dir.value()); !st) return R::fail("mkdir recordings: " + st.error());
  auto path = dir.value() / (req.meeting_id + ".wav");
  // Created before any device is opened, so an unusable path fails early. If a later step fails,
  // the file stays on disk without samples.
  auto wav = WavWriter::create(path);
  if (!wav) return R::fail("wav create: " + wav.error());

  auto [mic_tx, mic_rx] = make_channel<Frame>();
  auto [sys_tx, sys_rx] = make_channel<Frame>();
  auto mic = cfg_.start_mic(kSampleRate, std::move(mic_tx), sink_, req);
  if (!mic) return R::fail(mic.error());
  auto sys = cfg_.start_system(kSampleRate, std::move(sys_tx), sink_, req);
  if (!sys) {
    mic.value()->stop();
    return R::fail(sys.error());
  }

  // Asked anew at each start, so a changed port or token takes effect with the next recording.
  const auto port = cfg_.backend_port();
  const auto token = cfg_.backend_token();
  auto streamer = RecapStreamer::start(
      stream_url(port, "mic", req.meeting_id, req.language, token),
      stream_url(port, "system", req.meeting_id, req.language, token), sink_, cfg_.streams);
  if (!streamer) {
    mic.value()->stop();
    sys.value()->stop();
    return R::fail(streamer.error());
  }

  auto a = std::make_unique<Active>();
  a->meeting_id = req.meeting_id;
  a->file_path = path;
  a->paused_flag = std::make_shared<std::atomic<bool>>(false);
  // Fetched before the moves below, which leave null pointers in the results.
  a->mic_retry = mic.value()->retry_flag();
  a->system_restart = sys.value()->retry_flag();
  a->mic = std::move(mic.value());
  a->system = std::move(sys.value());
  a->streamer = std::move(streamer.value());
  a->mixer_result = std::make_shared<std::optional<Status>>();

  MixerIo io{std::move(mic_rx),
             std::move(sys_rx),
             a->streamer->mic_sender(),
             a->streamer->sys_sender(),
             sink_,
             std::move(wav.value()),
             a->paused_flag,
             aec};
  try {
    // The thread gets copies of the body and timings and so never reads cfg_. An exception leaving
    // it would end the process, hence the catch-all inside.
    a->mixer = std::thread([io = std::move(io), result = a->mixer_result, body = cfg_.mixer_body,
                            t = cfg_.mixer]() mutable {
      name_this_thread("recap-mixer");
      try {
        *result = body(std::move(io), t);
      } catch (...) {
        // Left empty: the stop sequence reports the fault.
      }
    });
  } catch (const std::system_error& e) {
    // No thread was created, so there is nothing to join; the parts already running are shut down
    // by hand.
    a->mic->stop();
    a->system->stop();
    a->streamer->finish();
    return R::fail(std::string("mixer thread: ") + e.what());
  }

  // The clock begins once all parts are up, so the time spent opening them does not count.
  a->started_at = cfg_.now();
  active_ = std::move(a);
  return state_of(*active_);
}

Result<CaptureState> CaptureEngine::stop() {
  using R = Result<CaptureState>;
  std::unique_ptr<Active> a;
  {
    std::lock_guard lock(mu_);
    // Emptying active_ first makes the engine idle at once: a second stop() is refused, and
    // status() need not wait for the join below.
    a = std::move(active_);
  }
  if (!a) return R::fail("no recording in progress");
  // Read before the shutdown, so its length does not count; with a pause still open the reading
  // stays at the pause instant.
  const std::uint64_t duration = a->duration_ms(cfg_.now());
  a->paused_flag->store(false);

  a->mic->stop();
  a->system->stop();
  // The join comes before mixer_result is read, since the thread writes it without a lock, and
  // before the streamer is closed, since the mixer was given its senders.
  if (a->mixer.joinable()) a->mixer.join();

  std::optional<std::string> error;
  if (!a->mixer_result->has_value()) {
    error = "mixer thread panicked";
    a->streamer->abandon();
  } else {
    const Status& st = **a->mixer_result;
    if (!st) error = "mixer: " + st.error();
    a->streamer->finish();
  }
  a->mic.reset();
  a->system.reset();
  if (error) return R::fail(*error);
  return CaptureState{false, false, a->meeting_id, duration, a->file_path.string()};
}

Result<CaptureState> CaptureEngine::pause() {
  using R = Result<CaptureState>;
  std::lock_guard lock(mu_);
  if (!active_) return R::fail("no recording in progress");
  if (active_->paused_at) return R::fail("recording is already paused");
  active_->paused_flag->store(true);
  active_->paused_at = cfg_.now();
  return state_of(*active_);
}

Result<CaptureState> CaptureEngine::resume() {
  using R = Result<CaptureState>;
  std::lock_guard lock(mu_);
  if (!active_) return R::fail("no recording in progress");
  auto at = active_->paused_at;
  active_->paused_at.reset();
  if (!at) return R::fail("recording is not paused");
  active_->paused_total_ms = sat_add(active_->paused_total_ms, span_ms(cfg_.now() - *at));
  active_->paused_flag->store(false);
  return state_of(*active_);
}

Status CaptureEngine::retry(std::string_view channel) {
  std::lock_guard lock(mu_);
  if (!active_) return fail_status("no recording in progress");
  // Success means the request was placed, not that the source is back; the flag is only raised
  // here.
  if (channel == "mic") {
    active_->mic_retry->store(true);
  } else if (channel == "system") {
    active_->system_restart->store(true);
  } else {
    return fail_status("unknown channel: " + std::string(channel));
  }
  return ok_status();
}

CaptureState CaptureEngine::status() {
  std::lock_guard lock(mu_);
  if (!active_) return CaptureState{};
  return state_of(*active_);
}

}  // namespace halvo::recap
