// The records the capture engine shows to the interface, and the sink that receives its events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::recap {

inline constexpr std::string_view kCaptureHealthEvent = "recap-capture-health";
inline constexpr std::string_view kStreamHealthEvent = "recap-stream-health";

// Result of the capture commands.
struct CaptureState {
  bool recording = false;
  bool paused = false;
  std::optional<std::string> meeting_id;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> file_path;
  bool operator==(const CaptureState&) const = default;
};

// Payload of `recap-capture-health`.
struct CaptureHealth {
  std::string channel;  // "mic" or "system"
  std::string state;    // "ok", "reconnecting", "stalled", "failed"
  std::optional<std::string> detail;
  bool recoverable = false;
  bool operator==(const CaptureHealth&) const = default;
};

// Payload of `recap-stream-health`.
struct StreamHealth {
  std::string channel;  // "mic" or "system"
  std::string state;    // "connecting", "ok", "reconnecting", "low_audio"
  std::uint32_t attempt = 0;
  std::optional<std::string> detail;
  bool operator==(const StreamHealth&) const = default;
};

// JSON objects with the keys in their fixed order.
std::string to_json(const CaptureState& s);
std::string to_json(const CaptureHealth& h);
std::string to_json(const StreamHealth& h);

// Where the engine's events go (the desktop shell emits them to every window). Called from the
// capture threads; an implementation must be thread-safe. A throwing sink is ignored.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void capture_health(const CaptureHealth& h) = 0;
  virtual void stream_health(const StreamHealth& h) = 0;
};

// Calls the sink, swallowing any failure to emit.
void emit(EventSink* sink, const CaptureHealth& h);
void emit(EventSink* sink, const StreamHealth& h);

// `recap-capture-health` as the mixer and the system-audio source send it: recoverable exactly
// for "stalled" and "failed".
void emit_capture_health(EventSink* sink, std::string_view channel, std::string_view state,
                         std::optional<std::string> detail);

}  // namespace halvo::recap
