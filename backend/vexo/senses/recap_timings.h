// The intervals of the meeting streams and their dictation relays, named so that tests can
// shorten them. HALVO_RECAP_TIME_SCALE (a factor above 0, read at first use) scales every one of
// them, for tests that run the real backend.
#pragma once

#include <array>
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace vexo::senses {

using Millis = std::chrono::milliseconds;

struct RecapTimings {
  // Meeting stream endpoint.
  Millis system_connect_delay{600};  // the system channel connects after the microphone
  Millis stall_threshold{5'000};     // no audio message for this long: "stalled"
  Millis stall_check{1'000};
  // Dictation relay.
  std::array<Millis, 7> reconnect_backoff{Millis{500},   Millis{1'000}, Millis{2'000},
                                          Millis{4'000}, Millis{8'000}, Millis{16'000},
                                          Millis{30'000}};
  Millis reconnect_jitter{500};  // drawn uniformly from 0 to this, added to every delay
  Millis inbound_idle_limit{25'000};
  Millis recent_push_window{2'000};
  Millis watchdog_period{2'000};
  Millis task_stop_wait{2'000};
  Millis ping_interval{20'000};
  Millis pong_timeout{30'000};
  Millis connect_timeout{15'000};  // one connection attempt, TLS and handshake included
  // Uniform in [0, 1); the jitter's source.
  std::function<double()> uniform;
  // Waits on the loop for the streams' delays and ticks (empty: net::sleep_for); tests replace
  // it, with net::clock().now_steady, to move time themselves.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;

  // Every interval multiplied by `factor`.
  void scale(double factor);
};

// The process-wide timings (scaled by HALVO_RECAP_TIME_SCALE when set).
// Thread: set by tests before the loop runs; read on the loop thread.
RecapTimings& recap_timings();

// Sleeps `d` through recap_timings().sleep.
boost::asio::awaitable<void> recap_sleep(std::chrono::steady_clock::duration d);

// The wait before reconnection attempt `failures` + 1 (`failures` attempts have failed since the
// loss): the back-off entry min(failures, 6) plus `u` (in [0, 1)) times the jitter.
std::chrono::duration<double> reconnect_delay(const RecapTimings& t, int failures, double u);

}  // namespace vexo::senses
