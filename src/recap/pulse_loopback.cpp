/*
 * Records what the default sink plays by running parec as a child process and sends its output as
 * frames of samples into a channel. A supervisor thread looks up the source, spawns parec, reads
 * until the run ends, reaps the child, backs off and starts over, until it is stopped or failures
 * come too fast. Beside a run, a watchdog thread looks for missing data and asks for a new parec
 * through the shared restart flag. The starting call blocks until the first spawn has succeeded or
 * failed, or its timeout passes; after that, trouble reaches the caller as health events. Stopping
 * clears the running flag and joins the supervisor.
 */
#include "pulse_loopback.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "log.h"
#include "source_errors.h"
#include "thread_name.h"
#include "text/text.h"

namespace halvo::recap {

namespace {

void system_health(EventSink* sink, std::string_view state, std::optional<std::string> detail) {
  emit_capture_health(sink, "system", state, std::move(detail));
}

// One-shot report from the supervisor to the starter.
struct Report {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;
  void set(std::optional<std::string> e) {
    {
      std::lock_guard l(mu);
      // The first report wins, so the supervisor can send a catch-all error on its way out without
      // overwriting an earlier success.
      if (done) return;
      done = true;
      error = std::move(e);
    }
    cv.notify_all();
  }
};

// Ends a run's watchdog without waiting out its sleep.
struct RunGuard {
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  void end() {
    {
      std::lock_guard l(mu);
      over = true;
    }
    cv.notify_all();
  }
  // Sleeps `d`; true when the run is over.
  bool wait_over(Clock::duration d) {
    std::unique_lock l(mu);
    // The flag stays set, so an end() that comes before the wait is not missed, and a spurious
    // wakeup does not count as the end.
    return cv.wait_for(l, d, [&] { return over; });
  }
};

// The first line that says something, trimmed and bounded.
std::string first_line(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line =
        halvo::text::trimmed(halvo::text::repair_utf8(std::string(text.substr(at, end - at))));
    if (!line.empty()) {
      // The cut at 200 bytes can fall inside a multi-byte character, so the shortened line is
      // repaired once more.
      if (line.size() > 200) line = halvo::text::repair_utf8(line.substr(0, 200));
      return line;
    }
    at = end + 1;
  }
  return {};
}

}  // namespace

// The failure is classified from the whole stderr text, while the first non-blank line is what
// gets quoted. With no such line the reason stands alone.
std::string run_end_detail(std::string_view reason, std::string_view parec_stderr) {
  std::string said = first_line(parec_stderr);
  if (said.empty()) return std::string(reason);
  return std::string(reason) + ": " +
         describe_failure(failure_of_pulse_message(parec_stderr), said);
}

// Falls back to the default monitor whenever pactl gives no usable name: it did not run, it
// failed, or it printed nothing. A sink called "out" becomes "out.monitor". A refusal is set in
// addition when pactl ran and its message points to a missing sound server or a permission
// problem.
MonitorLookup lookup_monitor_source(const SystemPrograms& programs, Millis timeout) {
  MonitorLookup found{std::string(kDefaultMonitor), std::nullopt};
  auto r = run_capture({programs.pactl, "get-default-sink"}, timeout);
  if (r.ran && !r.success) {
    // parec would meet the same refusal.
    const SourceFailure f = failure_of_pulse_message(r.err);
    const std::string said = first_line(r.err);
    if ((f == SourceFailure::kNoSoundServer || f == SourceFailure::kPermission) && !said.empty())
      found.refusal = "system sound: " + describe_failure(f, said);
  }
  if (!r.ran || !r.success) return found;
  auto name = halvo::text::trimmed(halvo::text::repair_utf8(r.out));
  if (!name.empty()) found.source = name + ".monitor";
  return found;
}

std::string resolve_monitor_source(const SystemPrograms& programs, Millis timeout) {
  return lookup_monitor_source(programs, timeout).source;
}

// The format options have to agree with decode_s16le and the reader: 16-bit little-endian samples,
// one channel, no file header.
std::vector<std::string> parec_argv(const std::string& program, const std::string& source,
                                    std::uint32_t rate) {
  return {program,
          "--format=s16le",
          "--rate=" + std::to_string(rate),
          "--channels=1",
          "--raw",
          "--latency-msec=20",
          "-d",
          source};
}

// The low byte comes first: 0xFE 0xFF joins to 0xFFFE, which is -2 as a signed sample. The bytes
// are widened as unsigned values so that a low byte of 0x80 or more does not spread its sign into
// the high one.
Frame decode_s16le(std::span<const std::uint8_t> bytes) {
  Frame f(bytes.size() / 2);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                     static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
  }
  return f;
}

// Returns false when stopping, and true when the time is up or a restart cuts the wait short. A
// stop is noticed after about one slice at the latest; the last slice is shortened to end at the
// deadline.
bool sleep_interruptible(Clock::duration d, const std::atomic<bool>& running,
                         const std::atomic<bool>& restart, Clock::duration slice) {
  const auto deadline = Clock::now() + d;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return true;
    if (!running.load()) return false;
    if (restart.load()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(slice, deadline - now));
  }
}

Result<std::unique_ptr<SystemCapture>> SystemCapture::start(std::uint32_t rate, Sender<Frame> tx,
                                                            std::shared_ptr<EventSink> sink,
                                                            SystemPrograms programs,
                                                            SystemTimings t) {
  using R = Result<std::unique_ptr<SystemCapture>>;
  std::unique_ptr<SystemCapture> sc(new SystemCapture());
  sc->running_ = std::make_shared<std::atomic<bool>>(true);
  sc->restart_ = std::make_shared<std::atomic<bool>>(false);
  auto report = std::make_shared<Report>();
  auto running = sc->running_;
  auto restart = sc->restart_;

  auto body = [=, tx = std::move(tx)]() {
    EventSink* events = sink.get();
    auto window_start = Clock::now();
    std::uint32_t failures = 0, attempt = 0;
    bool reported = false;

    // True when the source must end (the fourth failure in a window).
    auto account = [&](const char* final_detail) {
      // The window is fixed, not sliding: the first failure after it has run out opens a new one
      // and counts as 1. With a limit of 4, three failures in one window and a fourth after its
      // end leave the source running.
      if (Clock::now() - window_start >= t.failure_window) {
        window_start = Clock::now();
        failures = 1;
        return false;
      }
      failures = sat_inc(failures);
      if (failures >= t.failure_limit) {
        system_health(events, "failed", std::string(final_detail));
        return true;
      }
      return false;
    };
    auto back_off = [&]() {  // false when stopping
      attempt = sat_inc(attempt);
      return sleep_interruptible(Millis(backoff_ms(attempt, t.backoff_base_ms, t.backoff_cap_ms)),
                                 *running, *restart, t.sleep_slice);
    };

    while (running->load()) {
      // The lookup is repeated for each run, so a reconnect follows a default sink that has
      // changed meanwhile.
      const MonitorLookup monitor = lookup_monitor_source(programs, t.pactl_timeout);
      const std::string& source = monitor.source;
      if (!running->load()) break;
      // A refusal ends the source only before the first run has been reported. Later it is passed
      // over, and parec is tried and its failures counted like others.
      if (!reported && monitor.refusal) {
        report->set(*monitor.refusal);
        return;
      }
      auto child = ChildProcess::spawn(parec_argv(programs.parec, source, rate), true);
      if (!child) {
        std::string err = "spawn parec: " + child.error();
        if (!reported) {
          report->set(err);
          return;
        }
        log_line("[recap pulse] spawn failed: " + err);
        system_health(events, "reconnecting", err);
        if (account("repeated parec spawn failures")) return;
        if (!back_off()) return;
        continue;
      }
      if (!reported) {
        log_line("[recap pulse] capturing monitor: " + source);
        report->set(std::nullopt);
        system_health(events, "ok", std::nullopt);
      } else {
        // A successful spawn resets the back-off, so the delay grows only over spawn failures in a
        // row; a run that starts and then dies waits as for attempt 1.
        attempt = 0;
        system_health(events, "ok", std::nullopt);
      }

      // Counting starts at the spawn, so a parec that delivers nothing at all is also found
      // stalled.
      auto last_data = std::make_shared<std::atomic<std::uint64_t>>(monotonic_ms());
      // The watchdog lives exactly as long as this run: the supervisor ends it at the end of the
      // run, so a run that ended for another reason is not later reported as stalled.
      auto run = std::make_shared<RunGuard>();
      std::thread watchdog;
      try {
        watchdog = std::thread([=] {
          name_this_thread("recap-parec-dog");
          for (;;) {
            if (run->wait_over(t.watchdog_interval)) return;
            if (!running->load() || restart->load()) return;
            auto now = monotonic_ms(), last = last_data->load();
            // Data may arrive between the two reads above and make `last` the later one; the
            // unsigned difference would then wrap to a huge gap and look like a stall.
            if ((now > last ? now - last : 0) >= t.stall_limit_ms) {
              system_health(events, "stalled", "parec stalled — restarting");
              restart->store(true);
              return;
            }
          }
        });
      } catch (const std::system_error&) {
        // Without a watchdog the run still ends on exit, errors, restart requests and stop.
      }

      std::optional<std::string> reason;
      std::uint8_t buf[kParecReadBytes];
      const int fd = child->stdout_fd();
      // What parec says is read as it comes, so a talkative one never blocks on a full pipe.
      std::string said;
      bool err_open = true;
      // Keeps at most 4096 bytes for the error detail: with 4000 held, 96 more are asked for.
      // Beyond that the pipe is still drained.
      auto listen = [&] {
        std::string more = child->stderr_text(said.size() < 4096 ? 4096 - said.size() : 0);
        said += more;
        if (said.size() >= 4096) (void)child->stderr_text(1 << 16);  // the rest is dropped
      };
      // Set one gap back so that the first read is not delayed.
      auto last_read = Clock::now() - t.read_gap;
      for (;;) {
        if (!running->load()) break;
        // Taking the request also clears it; left set, it would end the next run at once.
        if (restart->exchange(false)) {
          reason = "restart requested";
          break;
        }
        // Spaces the reads so that data gathers into larger blocks: with a gap of 20 ms and 5 ms
        // since the last read, it sleeps 15 ms. The loop then starts again to check the flags
        // before polling.
        if (auto since = Clock::now() - last_read; since < t.read_gap) {
          std::this_thread::sleep_for(t.read_gap - since);
          continue;
        }
        // poll() ignores a negative descriptor, which keeps a closed stderr from waking the loop
        // over and over.
        pollfd p[2] = {{fd, POLLIN, 0}, {err_open ? child->stderr_fd() : -1, POLLIN, 0}};
        int pr = ::poll(p, 2, static_cast<int>(t.read_poll.count()));
        if (pr > 0 && p[1].revents != 0) {
          if (p[1].revents & POLLIN) {
            listen();
          } else {
            err_open = false;  // closed: nothing more to hear
          }
          if (p[0].revents == 0) continue;
        }
        if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
        if (pr < 0) {
          reason = std::string("parec read: ") + std::strerror(errno);
          break;
        }
        // A hang-up on stdout without data also gets here, and the read then returns 0, the end of
        // the run.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          reason = std::string("parec read: ") + std::strerror(errno);
          break;
        }
        if (n == 0) {
          reason = "parec exited (EOF)";
          break;
        }
        last_read = Clock::now();
        last_data->store(monotonic_ms());
        auto frame = decode_s16le(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        if (!frame.empty()) (void)tx.send(std::move(frame));
      }

      child->kill_and_reap();
      // Picks up the last words parec left in the pipe, which often name the cause, before the
      // detail is built.
      listen();
      // The watchdog must be told before the join, which would otherwise wait on its loop; the
      // join must come before the thread object goes out of scope, since destroying a joinable
      // thread terminates the program.
      run->end();
      if (watchdog.joinable()) watchdog.join();
      // No reason means the loop ended on a stop, which is neither logged nor counted as a
      // failure.
      if (!reason) return;
      const std::string detail = run_end_detail(*reason, said);
      log_line("[recap pulse] " + detail + " — reconnecting");
      system_health(events, "reconnecting", detail);
      if (account("3 parec failures in 60s")) return;
      if (!back_off()) return;
      // Set only once the first run is over, so later passes treat errors as reconnects instead of
      // answers to the starter.
      reported = true;
    }
  };

  try {
    sc->supervisor_ = std::thread([body = std::move(body), report]() mutable {
      name_this_thread("recap-parec");
      try {
        body();
      } catch (...) {
      }
      // Takes effect only if the body ended without reporting, by an exception or an early stop;
      // the starter then need not wait out its timeout.
      report->set("parec init timed out");
    });
  } catch (const std::system_error& e) {
    return R::fail(std::string("parec thread: ") + e.what());
  }

  std::optional<std::string> err;
  {
    std::unique_lock l(report->mu);
    if (!report->cv.wait_for(l, t.init_timeout, [&] { return report->done; })) {
      err = "parec init timed out";
    } else {
      err = report->error;
    }
  }
  if (err) {
    sc->running_->store(false);
    // A supervisor still resolving or starting ends at its next check; it holds only shared
    // state, so it may outlive this call.
    if (sc->supervisor_.joinable()) sc->supervisor_.detach();
    return R::fail(*err);
  }
  return sc;
}

SystemCapture::~SystemCapture() { stop(); }

void SystemCapture::stop() {
  if (running_) running_->store(false);
  std::thread th;
  {
    std::lock_guard l(mu_);
    // The handle is moved out under the lock, so of several concurrent callers one joins, and the
    // join itself runs without holding the lock.
    th = std::move(supervisor_);
  }
  if (th.joinable()) th.join();
}

}  // namespace halvo::recap
