/*
 * Sends captured audio over WebSocket, with one thread and one connection for each of the two
 * channels, and reconnects with a back-off when the link breaks. Frames go from the channel
 * through enqueue, which gates the system audio, into the queue of StreamState, and run_stream
 * writes them out as binary messages after any control texts. Audio that arrives during a back-off
 * is discarded, not sent late. A closed channel is what makes run_stream return, so RecapStreamer
 * drops its senders before it joins the threads.
 */
#include "streamer.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <vector>

#include "log.h"
#include "thread_name.h"

namespace halvo::recap {

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that `c >> 4` stays within 0 to 15 for bytes above 0x7F. A space (0x20) becomes
  // "%20", and a multi-byte character is escaped byte by byte.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string stream_url(std::uint16_t port, std::string_view channel, std::string_view meeting_id,
                       const std::optional<std::string>& language, std::string_view token) {
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/recap/" + std::string(channel) +
                    "?recap_id=" + url_encode(meeting_id);
  // An empty language is treated like none. The channel name above goes in unescaped, so it must
  // already fit a URL path.
  if (language && !language->empty()) url += "&language=" + url_encode(*language);
  url += "&token=" + url_encode(token);
  return url;
}

// Empties the value of each `token` parameter so that a URL can be logged: "?token=abc&x=1"
// becomes "?token=&x=1". A name that merely ends in "token=" is left alone, because '?' or '&'
// must stand before it.
std::string redact_token(std::string_view url) {
  std::string out(url);
  for (std::size_t pos = 0; (pos = out.find("token=", pos)) != std::string::npos;) {
    if (pos == 0 || (out[pos - 1] != '?' && out[pos - 1] != '&')) {
      pos += 6;
      continue;
    }
    auto end = out.find_first_of("&#", pos);
    out.erase(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
    pos += 6;
  }
  return out;
}

StreamState::StreamState(std::string l, std::shared_ptr<EventSink> s, const StreamTimings& t,
                         NowFn now)
    : label(std::move(l)), sink(std::move(s)), timings(t) {
  // Only the system channel has a gate; microphone frames go straight to the queue.
  if (label == "system") gate.emplace(std::move(now), t.gate);
}

void StreamState::health(std::string_view state, std::uint32_t att,
                         std::optional<std::string> detail) {
  emit(sink.get(), StreamHealth{label, std::string(state), att, std::move(detail)});
}

void enqueue(Frame frame, StreamState& st) {
  if (frame.empty()) return;
  if (st.gate) {
    // The frame goes through the gate first, and the transition and end of speech are read after
    // it. Both are handled before the early return below, so they are reported even when the frame
    // itself is dropped.
    bool open = st.gate->pass(frame);
    switch (st.gate->take_transition()) {
      case RmsGate::Transition::kEntered:
        st.low_audio = true;
        st.health("low_audio", 0, "quiet source");
        break;
      case RmsGate::Transition::kLeft:
        // A reconnect clears the flag and reports "ok" itself, so leaving the quiet state
        // afterwards does not report it twice.
        if (st.low_audio) {
          st.low_audio = false;
          st.health("ok", 0, std::nullopt);
        }
        break;
      case RmsGate::Transition::kNone:
        break;
    }
    if (st.gate->take_end_of_speech()) st.control.emplace_back(kEndOfSpeech);
    if (!open) {
      st.gated_chunks = sat_add(st.gated_chunks, 1);
      if (st.gated_chunks % 100 == 0) {
        log_line("[recap stream/" + st.label + "] gate dropped chunk (total gated_chunks=" +
                 std::to_string(st.gated_chunks) + ")");
      }
      return;
    }
  }
  st.backlog += frame.size();
  st.audio.push_back(std::move(frame));
  const auto limit = st.timings.backlog_samples;
  // Drops whole frames from the old end, so the newest audio survives. A single frame longer than
  // the limit is dropped as well.
  while (st.backlog > limit && !st.audio.empty()) {
    const std::size_t len = st.audio.front().size();
    st.audio.pop_front();
    st.backlog = st.backlog > len ? st.backlog - len : 0;
    st.dropped_samples = sat_add(st.dropped_samples, len);
    // True when the total has just passed a multiple of the limit, so the log gets one line per
    // limit's worth of loss. With a limit of 1000 and frames of 480, the totals 480 and 960 stay
    // silent and 1440 logs, as 440 < 480.
    if (limit > 0 && st.dropped_samples % limit < len) {
      log_line("[recap stream/" + st.label +
               "] dropping oldest queued audio (total dropped samples=" +
               std::to_string(st.dropped_samples) + ")");
    }
  }
}

bool drain_for(Receiver<Frame>& rx, Clock::duration d) {
  // Fixed once, so a steady flow of frames cannot prolong the wait.
  const auto deadline = Clock::now() + d;
  Frame f;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    if (rx.recv_for(f, deadline - now) == RecvStatus::kClosed) return true;
  }
}

namespace {

// Frames turned into the little-endian bytes of their messages, at most `max` samples each.
class MessageBatch {
 public:
  void add(const Frame& f, std::size_t max) {
    if constexpr (std::endian::native != std::endian::little) {
      // Byte-swapped copies; the spans below then point into them.
      Frame& c = swapped_.emplace_back(f);
      for (auto& s : c) {
        const auto u = static_cast<std::uint16_t>(s);
        s = static_cast<std::int16_t>(static_cast<std::uint16_t>((u << 8) | (u >> 8)));
      }
      add_le(c, max);
    } else {
      add_le(f, max);
    }
  }
  std::span<const std::span<const std::uint8_t>> messages() const { return messages_; }
  void clear() {
    messages_.clear();
    swapped_.clear();
  }

 private:
  void add_le(const Frame& f, std::size_t max) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(f.data());
    // `max` must not be 0, or the loop would not advance; run_stream passes at least 1. With a
    // `max` of 480, a frame of 1000 samples gives messages of 960, 960 and 80 bytes.
    for (std::size_t off = 0; off < f.size(); off += max)
      messages_.emplace_back(bytes + 2 * off, 2 * std::min(max, f.size() - off));
  }
  // Views, not copies: the frames given to add must stay alive and unchanged until the messages
  // are sent.
  std::vector<std::span<const std::uint8_t>> messages_;
  // A deque, because adding at its end leaves the earlier frames where the spans point.
  std::deque<Frame> swapped_;
};

void close_socket(WsClient& ws) {
  (void)ws.send_close();
  ws.close();
}

}  // namespace

void run_stream(std::string label, std::string url, Receiver<Frame> rx,
                std::shared_ptr<EventSink> sink, StreamTimings t, NowFn now) {
  StreamState st(label, std::move(sink), t, std::move(now));
  const std::string prefix = "[recap stream/" + label + "] ";
  rx.set_wake_threshold(t.wake_frames);
  std::vector<Frame> sending;
  MessageBatch batch;
  st.health("connecting", 0, std::nullopt);

  auto back_off = [&](std::string_view detail) -> bool {  // true when the channel closed
    st.attempt = sat_inc(st.attempt);
    auto delay = backoff_ms(st.attempt, t.backoff_base_ms, t.backoff_cap_ms);
    if (detail == "connect failed") {
      log_line(prefix + "connect failed (attempt " + std::to_string(st.attempt) +
               "); retrying in " + std::to_string(delay) + " ms");
    }
    st.health("reconnecting", st.attempt, std::string(detail));
    // Discards what arrives meanwhile, so stale audio does not pile up in the channel, and a close
    // cuts the wait short.
    return drain_for(rx, Millis(delay));
  };

  for (;;) {
    // A URL that does not parse is retried with the same back-off as a refused connection; it does
    // not end the stream.
    auto parsed = parse_ws_url(url);
    std::unique_ptr<WsClient> ws;
    if (!parsed) {
      log_line(prefix + "bad url " + redact_token(url) + ": " + parsed.error());
    } else {
      auto c = WsClient::connect(url, t.connect);
      if (!c) {
        log_line(prefix + "connect failed: " + c.error());
      } else {
        ws = std::move(c.value());
      }
    }
    if (!ws) {
      if (back_off("connect failed")) return;
      continue;
    }

    (void)ws->set_write_timeout(t.write_timeout);
    if (st.attempt != 0) {
      log_line(prefix + "reconnected after " + std::to_string(st.attempt) + " attempts");
      st.low_audio = false;
    }
    // Back to zero, so the next break starts again from the first step of the back-off.
    st.attempt = 0;
    st.health("ok", 0, std::nullopt);
    st.audio.clear();
    st.control.clear();
    st.backlog = 0;
    auto last_send = Clock::now();

    bool closed = false;
    std::string broke;
    while (broke.empty()) {
      Frame f;
      // The bounded wait lets the loop reach the ping check even when no audio comes.
      auto rs = rx.recv_for(f, t.frame_wait);
      if (rs == RecvStatus::kClosed) {
        closed = true;
        break;
      }
      if (rs == RecvStatus::kItem) enqueue(std::move(f), st);
      while (rx.try_recv(f) == RecvStatus::kItem) enqueue(std::move(f), st);

      while (!st.control.empty()) {
        auto s = ws->send_text(st.control.front());
        if (!s) {
          log_line(prefix + "control send failed: " + s.error());
          broke = s.error();
          // Leaves only the inner loop, hence the test of `broke` after it.
          break;
        }
        st.control.pop_front();
        last_send = Clock::now();
      }
      if (!broke.empty()) break;

      // Every queued frame, oldest first, as messages of at most max_message_samples, written
      // together.
      sending.clear();
      batch.clear();
      while (!st.audio.empty()) {
        // Moved here to keep the samples alive, since the batch only points into them.
        sending.push_back(std::move(st.audio.front()));
        st.audio.pop_front();
        const std::size_t len = sending.back().size();
        st.backlog = st.backlog > len ? st.backlog - len : 0;
      }
      for (const Frame& frame : sending)
        batch.add(frame, std::max<std::size_t>(1, t.max_message_samples));
      if (!batch.messages().empty()) {
        auto s = ws->send_binaries(batch.messages());
        if (!s) {
          log_line(prefix + "send failed: " + s.error());
          broke = s.error();
          break;
        }
        last_send = Clock::now();
      }

      // Any successful send counts as a sign of life, so pings go out only on an otherwise idle
      // connection.
      if (Clock::now() - last_send >= t.ping_after) {
        auto s = ws->send_ping();
        if (!s) {
          log_line(prefix + "heartbeat failed: " + s.error());
          broke = s.error();
          break;
        }
        last_send = Clock::now();
      }
    }

    close_socket(*ws);
    ws.reset();
    if (closed) return;
    // Nothing from the broken connection is carried over to the next one.
    st.audio.clear();
    st.control.clear();
    st.backlog = 0;
    if (back_off("ws closed")) return;
  }
}

namespace {

template <class F>
std::thread named_thread(const char* name, F body) {
  std::thread th(std::move(body));
  name_thread(th.native_handle(), name);
  return th;
}

}  // namespace

Result<std::unique_ptr<RecapStreamer>> RecapStreamer::start(std::string mic_url,
                                                            std::string sys_url,
                                                            std::shared_ptr<EventSink> sink,
                                                            StreamTimings timings) {
  using R = Result<std::unique_ptr<RecapStreamer>>;
  std::unique_ptr<RecapStreamer> s(new RecapStreamer());
  auto [mtx, mrx] = make_channel<Frame>();
  auto [stx, srx] = make_channel<Frame>();
  s->mic_tx_ = std::move(mtx);
  s->sys_tx_ = std::move(stx);
  try {
    s->mic_thread_ =
        named_thread("recap-stream-mic",
                     [url = std::move(mic_url), rx = std::move(mrx), sink, timings]() mutable {
                       // An exception that left the thread function would end the whole program;
                       // here it ends only this channel's stream.
                       try {
                         run_stream("mic", std::move(url), std::move(rx), sink, timings);
                       } catch (...) {
                       }
                     });
    s->sys_thread_ =
        named_thread("recap-stream-sys",
                     [url = std::move(sys_url), rx = std::move(srx), sink, timings]() mutable {
                       try {
                         run_stream("system", std::move(url), std::move(rx), sink, timings);
                       } catch (...) {
                       }
                     });
  } catch (const std::system_error& e) {
    // If the second thread cannot be started, the first is already running: finish closes its
    // channel and joins it.
    s->finish();
    return R::fail(std::string("stream thread: ") + e.what());
  }
  return s;
}

RecapStreamer::~RecapStreamer() { finish(); }

void RecapStreamer::finish() {
  // The senders must go before the joins, because their closing is what makes the threads return.
  // A second call finds nothing joinable and does nothing.
  mic_tx_.reset();
  sys_tx_.reset();
  if (mic_thread_.joinable()) mic_thread_.join();
  if (sys_thread_.joinable()) sys_thread_.join();
}

// Ends the streams without waiting for them. The detached threads own their URL, receiver and
// share of the sink, so they may outlive this object, and the destructor then has nothing to join.
void RecapStreamer::abandon() {
  mic_tx_.reset();
  sys_tx_.reset();
  if (mic_thread_.joinable()) mic_thread_.detach();
  if (sys_thread_.joinable()) sys_thread_.detach();
}

}  // namespace halvo::recap
