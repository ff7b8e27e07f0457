// The two live streams of a recording: each sends one source to the backend's meeting-stream
// endpoint over a WebSocket, reconnecting with back-off, dropping audio rather than falling
// behind, and reporting `recap-stream-health`.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "channel.h"
#include "clock.h"
#include "events.h"
#include "gate.h"
#include "result.h"
#include "ws_client.h"

namespace halvo::recap {

inline constexpr std::string_view kEndOfSpeech = R"({"type":"end_of_speech"})";

struct StreamTimings {
  Clock::duration frame_wait = std::chrono::seconds(2);
  Clock::duration ping_after = Millis(1500);
  Millis write_timeout{2000};
  std::uint64_t backoff_base_ms = 250;
  std::uint64_t backoff_cap_ms = 30000;
  std::size_t backlog_samples = 48000;
  std::size_t max_message_samples = 2880;
  // The thread is woken once this many frames wait (or the channel closes, or `frame_wait`
  // passes), and sends them in one write: 40 ms of latency for a quarter of the wake-ups.
  std::size_t wake_frames = 4;
  GateTimings gate;
  WsConnectOptions connect;
};

// Percent-encodes every byte but ASCII letters, digits and -._~ (upper-case hex).
std::string url_encode(std::string_view text);

// ws://127.0.0.1:<port>/ws/recap/<channel>?recap_id=<id>[&language=<lang>]&token=<token>
std::string stream_url(std::uint16_t port, std::string_view channel, std::string_view meeting_id,
                       const std::optional<std::string>& language, std::string_view token);

// The address with the value of `token` left out, for log lines.
std::string redact_token(std::string_view url);

// Per-thread state of one stream; exposed so the queueing rules can be tested on their own.
struct StreamState {
  StreamState(std::string label, std::shared_ptr<EventSink> sink, const StreamTimings& t,
              NowFn now);
  std::string label;
  std::shared_ptr<EventSink> sink;
  StreamTimings timings;
  std::optional<RmsGate> gate;  // system stream only
  std::uint32_t attempt = 0;
  bool low_audio = false;
  std::uint64_t gated_chunks = 0;
  std::uint64_t dropped_samples = 0;
  std::deque<Frame> audio;
  std::size_t backlog = 0;
  std::deque<std::string> control;

  void health(std::string_view state, std::uint32_t attempt, std::optional<std::string> detail);
};

// Gates and queues one frame.
void enqueue(Frame frame, StreamState& st);

// Throws away every frame arriving for `d`; true when the channel closed meanwhile.
bool drain_for(Receiver<Frame>& rx, Clock::duration d);

// Runs until the channel closes.
void run_stream(std::string label, std::string url, Receiver<Frame> rx,
                std::shared_ptr<EventSink> sink, StreamTimings timings = {},
                NowFn now = real_clock());

// The two stream threads of a recording and the sending ends that feed them.
class RecapStreamer {
 public:
  static Result<std::unique_ptr<RecapStreamer>> start(std::string mic_url, std::string sys_url,
                                                      std::shared_ptr<EventSink> sink,
                                                      StreamTimings timings = {});
  ~RecapStreamer();

  Sender<Frame> mic_sender() const { return mic_tx_; }
  Sender<Frame> sys_sender() const { return sys_tx_; }

  // Releases the sending ends and waits for the mic, then the system stream to end.
  void finish();
  // Releases the sending ends and lets the threads end by themselves.
  void abandon();

 private:
  RecapStreamer() = default;
  Sender<Frame> mic_tx_, sys_tx_;
  std::thread mic_thread_, sys_thread_;
};

}  // namespace halvo::recap
