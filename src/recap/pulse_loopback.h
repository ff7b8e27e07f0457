// The system-audio source: records the monitor of the sound server's default output through
// `parec`, restarting it when it exits, fails or stalls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "channel.h"
#include "clock.h"
#include "events.h"
#include "result.h"
#include "subprocess.h"

namespace halvo::recap {

struct SystemTimings {
  Clock::duration init_timeout = std::chrono::seconds(5);
  Millis watchdog_interval{500};
  std::uint64_t stall_limit_ms = 2000;
  Clock::duration failure_window = std::chrono::seconds(60);
  std::uint32_t failure_limit = 4;
  std::uint64_t backoff_base_ms = 500;
  std::uint64_t backoff_cap_ms = 8000;
  Millis sleep_slice{100};
  // A read waits at most this long, so restart and stop requests are seen on a silent parec.
  Millis read_poll{100};
  // The next read waits until this long after the last one. The sound server hands parec its
  // audio in blocks of a few milliseconds as it makes them; so several come in one read, with one
  // wake-up, and the mixer, which takes the system audio once per 10 ms pass, sees no difference.
  Millis read_gap{10};
  // A `pactl` that hangs must not hold the source; past this the default monitor is used.
  Millis pactl_timeout{2000};
};

struct SystemPrograms {
  std::string pactl = "pactl";
  std::string parec = "parec";
};

inline constexpr std::size_t kParecReadBytes = 8192;
inline constexpr std::string_view kDefaultMonitor = "@DEFAULT_MONITOR@";

// The default sink's monitor ("<sink>.monitor"), or "@DEFAULT_MONITOR@".
std::string resolve_monitor_source(const SystemPrograms& programs = {},
                                   Millis timeout = Millis(2000));

struct MonitorLookup {
  std::string source;
  // Set when `pactl` could not reach the sound server, or was refused by it: the error of a
  // first start, in words ("system sound: no sound server is running (...)").
  std::optional<std::string> refusal;
};
MonitorLookup lookup_monitor_source(const SystemPrograms& programs, Millis timeout);

std::vector<std::string> parec_argv(const std::string& program, const std::string& source,
                                    std::uint32_t rate);

// What `parec` said on standard error when a run ended, as the detail of its end: the reason,
// then its first line in words ("parec exited (EOF): no sound server is running (...)").
std::string run_end_detail(std::string_view reason, std::string_view parec_stderr);

// Decodes whole little-endian 16-bit samples; a trailing odd byte is ignored.
Frame decode_s16le(std::span<const std::uint8_t> bytes);

// Sleeps in slices; false when `running` goes false, true at the deadline or as soon as
// `restart` is set (which stays set).
bool sleep_interruptible(Clock::duration d, const std::atomic<bool>& running,
                         const std::atomic<bool>& restart, Clock::duration slice);

class SystemCapture {
 public:
  static Result<std::unique_ptr<SystemCapture>> start(std::uint32_t target_rate, Sender<Frame> tx,
                                                      std::shared_ptr<EventSink> sink,
                                                      SystemPrograms programs = {},
                                                      SystemTimings timings = {});
  ~SystemCapture();
  void stop();
  std::shared_ptr<std::atomic<bool>> restart_flag() const { return restart_; }

 private:
  SystemCapture() = default;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<bool>> restart_;
  std::mutex mu_;
  std::thread supervisor_;
};

}  // namespace halvo::recap
